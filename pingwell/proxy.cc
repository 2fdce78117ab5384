#include "pingwell/proxy.h"

namespace pingwell {
namespace {

constexpr std::size_t kMaxHead = 4096;

std::string Base64(std::string_view in) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {kTable[v >> 18], kTable[(v >> 12) & 63], kTable[(v >> 6) & 63], kTable[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kTable[v >> 18], kTable[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kTable[v >> 18], kTable[(v >> 12) & 63], kTable[(v >> 6) & 63], '='};
  }
  return out;
}

bool SafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The authority of `target` read as a URL ("http://" put in front when it has no scheme).
common::Result<std::string> TargetAuthority(std::string_view target) {
  std::string url(target);
  if (url.rfind("http", 0) != 0) url = "http://" + url;
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return common::Error("parse \"" + url + "\": missing scheme");
  std::string authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty() || !SafeHeaderValue(authority) ||
      authority.find(' ') != std::string::npos) {
    return common::Error("parse \"" + url + "\": invalid host");
  }
  return authority;
}

}  // namespace

std::string ProxyUrl::Redacted() const {
  if (!hasUser) return scheme + "://" + hostPort;
  return scheme + "://" + username + ":xxxxx@" + hostPort;
}

common::Result<std::unique_ptr<TcpConn>> ExplicitProxy::Dial(std::string_view,
                                                             std::string_view address) {
  return DialTcp(address, timeout_);
}

common::Result<std::unique_ptr<ConnectDialer>> ConnectDialer::New(
    const ProxyUrl& proxyUrl, std::unique_ptr<Dialer> proxyDialer,
    std::chrono::milliseconds exchangeTimeout) {
  if (proxyUrl.scheme != "http" && proxyUrl.scheme != "https") {
    return common::Error::WithId(kErrorUnsupportedScheme,
                                 "Error: unsupported scheme " + proxyUrl.scheme);
  }
  std::unique_ptr<ConnectDialer> d(new ConnectDialer());
  d->proxyUrl_ = proxyUrl;
  d->proxyDialer_ = std::move(proxyDialer);
  d->haveAuth_ = proxyUrl.hasUser;
  d->username_ = proxyUrl.username;
  d->password_ = proxyUrl.password;
  d->exchangeTimeout_ = exchangeTimeout;
  return d;
}

common::Result<std::unique_ptr<TcpConn>> ConnectDialer::Dial(std::string_view network,
                                                             std::string_view target) {
  auto conn = proxyDialer_->Dial(network, proxyUrl_.hostPort);
  if (!conn) return conn.error();
  auto authority = TargetAuthority(target);
  if (!authority) return authority.error();  // the connection closes with `conn`

  std::string request = "CONNECT " + *authority + " HTTP/1.1\r\nHost: " + *authority +
                        "\r\nUser-Agent: pingwell/1.0\r\n";
  if (haveAuth_) {
    if (!SafeHeaderValue(username_) || !SafeHeaderValue(password_)) {
      return common::Error("connectproxy: user information holds a line break");
    }
    request += "Proxy-Authorization: Basic " + Base64(username_ + ":" + password_) + "\r\n";
  }
  request += "\r\n";
  const Deadline deadline = Clock::now() + exchangeTimeout_;
  if (auto st = (*conn)->Write(request, deadline); !st) return st.error();

  std::string head;
  std::size_t end = std::string::npos;
  char buf[1024];
  while (end == std::string::npos) {
    if (head.size() >= kMaxHead) return common::Error("connectproxy: answer head too long");
    auto n = (*conn)->Read(buf, std::min(sizeof buf, kMaxHead - head.size()), deadline);
    if (!n) return n.error();
    if (*n == 0) return common::Error("connectproxy: unexpected EOF");
    head.append(buf, *n);
    end = head.find("\r\n\r\n");
  }
  // Bytes past the head are the target's: keep them for the tunnel's first read.
  (*conn)->PushBack(head.substr(end + 4));
  head.resize(end);
  const std::string statusLine = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 200 Connection established" -> "200 Connection established"
  const auto sp = statusLine.find(' ');
  if (statusLine.rfind("HTTP/", 0) != 0 || sp == std::string::npos) {
    return common::Error("connectproxy: malformed HTTP response " + statusLine);
  }
  const std::string status = statusLine.substr(sp + 1);
  if (status.rfind("200", 0) != 0 || (status.size() > 3 && status[3] != ' ')) {
    return common::Error("connectproxy: non-OK status: " + status);
  }
  return std::move(*conn);
}

common::Result<std::unique_ptr<TcpConn>> GetProxyConnectionToServer(std::string_view target,
                                                                    const ProxyUrl& proxy) {
  auto dialer = ConnectDialer::New(proxy, std::make_unique<ExplicitProxy>());
  if (!dialer) return dialer.error();
  return (*dialer)->Dial("tcp", target);
}

common::Result<std::unique_ptr<Conn>> GetProxyTlsConnectionToServer(
    std::string_view target, const ProxyUrl& proxy, const TlsSettings& settings,
    std::chrono::milliseconds handshakeTimeout) {
  auto dialer = ConnectDialer::New(proxy, std::make_unique<ExplicitProxy>());
  if (!dialer) return dialer.error();
  TlsSettings s = settings;
  s.serverName = std::string(target.substr(0, target.find(':')));
  auto tunnel = (*dialer)->Dial("tcp", target);
  if (!tunnel) return tunnel.error();
  return TlsClient(std::move(*tunnel), s, Clock::now() + handshakeTimeout);
}

}  // namespace pingwell
