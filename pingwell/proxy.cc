#include "pingwell/proxy.h"

#include <curl/curl.h>

#include <cctype>
#include <optional>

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

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// HOST:PORT of `target` (an IPv6 host in brackets), read as a URL: the target itself when it
// carries an http or https scheme, otherwise "http://" + target, so that a host name that merely
// begins with "http" is not taken for a scheme.
common::Result<std::string> TargetAuthority(std::string_view target) {
  const std::string lower = Lower(target.substr(0, 8));
  std::string url(target);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) url = "http://" + url;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return common::Error("parse \"" + url + "\": invalid URL");
  }
  auto host = UrlPart(parsed.get(), CURLUPART_HOST);
  auto port = UrlPart(parsed.get(), CURLUPART_PORT);
  if (!host || !port) return common::Error("parse \"" + url + "\": missing host or port");
  return *host + ":" + *port;
}

// Where the answer's head ends (one past its blank line), whether its lines end in CR LF or LF
// alone; npos while incomplete.
std::size_t HeadEnd(std::string_view head) {
  for (std::size_t nl = head.find('\n'); nl != std::string_view::npos;
       nl = head.find('\n', nl + 1)) {
    std::size_t next = nl + 1;
    if (next < head.size() && head[next] == '\r') ++next;
    if (next < head.size() && head[next] == '\n') return next + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string ProxyUrl::Redacted() const {
  // The whole user information goes, as in every other masked URL: a user name may be a secret too.
  return scheme + "://" + (hasUser ? "xxxxx@" : "") + hostPort;
}

common::Result<std::unique_ptr<TcpConn>> ExplicitProxy::Dial(std::string_view,
                                                             std::string_view address) {
  return DialTcp(address, timeout_);
}

common::Result<std::unique_ptr<ConnectDialer>> ConnectDialer::New(
    const ProxyUrl& proxyUrl, std::unique_ptr<Dialer> proxyDialer,
    std::chrono::milliseconds exchangeTimeout) {
  // Schemes are case-insensitive.
  const std::string scheme = Lower(proxyUrl.scheme);
  if (scheme != "http" && scheme != "https") {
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
    end = HeadEnd(head);
  }
  // Bytes past the head are the target's: keep them for the tunnel's first read.
  (*conn)->PushBack(head.substr(end));
  std::string statusLine = head.substr(0, head.find('\n'));
  if (!statusLine.empty() && statusLine.back() == '\r') statusLine.pop_back();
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
  std::string port;
  if (!SplitHostPort(target, s.serverName, port)) s.serverName = std::string(target);
  auto tunnel = (*dialer)->Dial("tcp", target);
  if (!tunnel) return tunnel.error();
  return TlsClient(std::move(*tunnel), s, Clock::now() + handshakeTimeout);
}

}  // namespace pingwell
