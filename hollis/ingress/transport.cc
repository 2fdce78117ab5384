#include "hollis/ingress/transport.h"

namespace hollis::ingress {

Transport::Transport(ServerHandle server, std::optional<ProxyInfo> proxy, kj::UnixEventPort& port,
                     kj::Timer& timer)
    : server_(std::move(server)),
      proxy_(std::move(proxy)),
      share_(curl_share_init()),
      loop_(port, timer,
            {.maxHostConnections = kConnectionsPerHost,
             .maxIdleConnections = kConnectionsPerHost * kHostsPerTransport}) {
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

void Transport::Configure(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SHARE, share_.get());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlMultiLoop::OpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &loop_);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlMultiLoop::CloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &loop_);
  // The route alone decides the proxy: curl would otherwise apply NO_PROXY from the environment
  // on its own and go direct while the log names the proxy.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (proxy_) {
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy_->url.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (proxy_->user) {
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy_->user->c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy_->password.value_or("").c_str());
    }
  } else {
    // Direct: no proxy from the environment either.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }
}

CURL* Transport::TakeEasyHandle() {
  if (spareEasyHandles_.empty()) return curl_easy_init();
  CURL* easy = spareEasyHandles_.back().release();
  spareEasyHandles_.pop_back();
  return easy;
}

void Transport::GiveBackEasyHandle(CURL* easy) {
  if (easy == nullptr) return;
  std::unique_ptr<CURL, EasyDeleter> handle(easy);
  if (spareEasyHandles_.size() >= kSpareEasyHandles) return;
  // Options, the error buffer and callbacks go; buffers, and the share it is told again, stay.
  curl_easy_reset(easy);
  spareEasyHandles_.push_back(std::move(handle));
}

}  // namespace hollis::ingress
