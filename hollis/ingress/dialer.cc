/*
 * Opens streams to targets, either directly or through an HTTP or HTTPS proxy by a CONNECT tunnel,
 * and adds TLS to the target when asked. The constructor parses the proxy once; a proxy that
 * cannot be used is remembered, and every dial then fails with its message. Each Dial keeps an
 * Attempt on the heap whose address follows the steps: the name asked for, then the resolved
 * address, then the peer's. Failures and the timeout therefore name the last address reached. A
 * failing step throws a DialFailure with its own text, and Dial turns it into a DialResult that
 * carries a TransportError.
 */
#include "hollis/ingress/dialer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "hollis/ingress/connect_tunnel.h"
#include "hollis/ingress/dial_failure.h"
#include "hollis/ingress/transport_error.h"
#include "hollis/proxydiscovery/url.h"

namespace hollis::ingress {
namespace {

// The proxy as dialled: its host as TLS checks it (IPv6 in brackets), and the Basic credentials
// ready for the header.
using Stream = kj::Own<kj::AsyncIoStream>;

struct ProxyRoute {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string authorization;
};

// No brackets are added here: callers pass hosts already run through Bracketed, and PeerAddress
// brackets IPv6 itself.
std::string HostPort(const std::string& host, uint16_t port) {
  return host + ":" + std::to_string(port);
}

// IPv6 addresses go in brackets wherever a port may follow.
std::string Bracketed(const std::string& host) {
  // "::1" becomes "[::1]", while "example.org" and "[::1]" stay as they are. An empty host has no
  // ':' and returns before front() is read.
  if (host.find(':') == std::string::npos || host.front() == '[') return host;
  return "[" + host + "]";
}

std::string Describe(const kj::Exception& e) { return e.getDescription().cStr(); }

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A host goes into the CONNECT request line and the Host header: no controls, no blanks.
bool IsDialableHost(const std::string& host) {
  // Rejects space, tab, CR, LF and the other control bytes. Because the bytes are read as
  // unsigned, bytes from 0x80 upward pass.
  return !host.empty() && std::none_of(host.begin(), host.end(),
                                       [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// "30 s", or "250 ms" for limits that are not whole seconds.
std::string DurationText(kj::Duration d) {
  // 30 s reads "30 s", and 1500 ms is not whole seconds, so it reads "1500 ms".
  if (d % kj::SECONDS == 0 * kj::SECONDS) return std::to_string(d / kj::SECONDS) + " s";
  return std::to_string(d / kj::MILLISECONDS) + " ms";
}

// Errors never quote the URL: whatever it holds besides host and port stays out of logs.
common::Result<ProxyRoute> ParseProxy(const ProxyInfo& proxy) {
  auto url = proxydiscovery::ParseURL(proxy.url, "");
  if (!url) return common::Error("proxy URL does not parse: " + url.error().message());
  auto hostPort = proxydiscovery::SplitHostPort(&*url);
  if (!hostPort) return common::Error("proxy URL does not parse: " + hostPort.error().message());
  const auto& [host, port] = *hostPort;
  if (!IsDialableHost(host)) return common::Error("proxy URL names no usable host");
  if (port == 0) return common::Error("proxy URL names no port");
  // No scheme is what curl and the system proxy settings take for plain HTTP.
  std::string scheme = Lower(url->scheme);
  if (!scheme.empty() && scheme != "http" && scheme != "https") {
    return common::Error("proxy scheme \"" + scheme + "\" is not supported (only http and https)");
  }
  ProxyRoute route;
  // An empty scheme is plain HTTP, so only "https" asks for TLS to the proxy.
  route.tls = scheme == "https";
  route.host = Bracketed(host);
  route.port = port;
  // A user without a password gets an empty one. A failure to build the header becomes the route's
  // error, which the constructor keeps as proxyError_.
  if (proxy.user) {
    auto authorization = BasicProxyAuthorization(*proxy.user, proxy.password.value_or(""));
    if (!authorization) return authorization.error();
    route.authorization = *authorization;
  }
  return route;
}

// Dead peers are noticed by probes, and small requests leave at once.
void TuneSocket(kj::AsyncIoStream& stream) {
  KJ_IF_MAYBE (fd, stream.getFd()) {
    const int on = 1;
    // The same value serves as the idle time before the first probe and as the gap between probes.
    // Streams without an fd are left untouched.
    const int seconds = static_cast<int>(kKeepAliveSeconds);
    setsockopt(*fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(*fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    setsockopt(*fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
}

// The address a connected socket reached ("ip:port", IPv6 in brackets): of a name with several
// addresses, the one that answered.
std::optional<std::string> PeerAddress(kj::AsyncIoStream& stream) {
  KJ_IF_MAYBE (fd, stream.getFd()) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // On failure the caller keeps the address it had, the one it passed to connect.
    if (getpeername(*fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;
    // Large enough for an IPv4 address as well.
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
      if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
      return HostPort(text, ntohs(v4.sin_port));
    }
    if (peer.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
      if (inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
      // For example "[::1]:8080", in the same form Bracketed and HostPort give.
      return HostPort("[" + std::string(text) + "]", ntohs(v6.sin6_port));
    }
  }
  return std::nullopt;
}

// Holds no stream: the error and the address it names are all a caller gets.
DialResult Failed(const std::string& text, const std::string& address) {
  DialResult result;
  result.address = address;
  result.error = TransportError(text, address);
  return result;
}

class DialerImpl final : public Dialer {
 public:
  DialerImpl(kj::Network& network, kj::Timer& timer, TlsClient& tls, std::optional<ProxyInfo> proxy,
             kj::Duration timeout)
      : network_(network), timer_(timer), tls_(tls), timeout_(timeout) {
    if (!proxy) return;
    // Read before ParseProxy, so that a rejected proxy can still be named in errors; it stays
    // empty if the URL does not parse at all.
    if (auto url = proxydiscovery::ParseURL(proxy->url, "")) proxyAddress_ = url->host;
    auto route = ParseProxy(*proxy);
    if (route) {
      proxy_ = *route;
    } else {
      proxyError_ = route.error().message();
    }
  }

  kj::Promise<DialResult> Dial(const DialTarget& target) override {
    // No connection is tried while the proxy setting is unusable.
    if (proxyError_) return Failed(*proxyError_, proxyAddress_);
    if (!IsDialableHost(target.host)) {
      return Failed("the host to dial holds a control character or blank", "");
    }
    // Kept on the heap because the continuations below hold a reference to it; the attach at the
    // end keeps it alive as long as the joined promise lives.
    auto attempt = kj::heap<Attempt>(Attempt{target, ""});
    // Bracketed once here, so that the dialled address and the TLS host both see IPv6 in brackets.
    attempt->target.host = Bracketed(target.host);
    attempt->address = HostPort(attempt->target.host, target.port);
    Attempt& a = *attempt;
    // evalNow turns a throw from connect into a rejected promise, so that the handler below gives
    // it the same Failed shape as a later failure.
    auto dialled = kj::evalNow([this, &a]() { return connect(a); })
                       .then(
                           [&a](Stream stream) {
                             return DialResult{kj::mv(stream), a.address, std::nullopt};
                           },
                           [&a](kj::Exception&& e) { return Failed(Describe(e), a.address); });
    auto late = timer_.afterDelay(timeout_).then([this, &a]() {
      return Failed("connection to " + a.address + " timed out after " + DurationText(timeout_),
                    a.address);
    });
    return dialled.exclusiveJoin(kj::mv(late)).attach(kj::mv(attempt));
  }

 private:
  // One dial: where it goes, and the address it dialled last (or is resolving).
  struct Attempt {
    DialTarget target;
    std::string address;
  };

  kj::Promise<Stream> connect(Attempt& a) {
    const DialTarget& t = a.target;
    // A connectTo value bypasses the proxy and is handed to parseAddress as it stands, in place of
    // the target's host and port.
    if (!t.connectTo.empty() || !proxy_) {
      const std::string where = t.connectTo.empty() ? HostPort(t.host, t.port) : t.connectTo;
      return tcp(a, where).then([this, &a](Stream s) { return tlsToTarget(a, kj::mv(s)); });
    }
    // Through the proxy: TCP to it, TLS to it if its scheme is https, a CONNECT for the target's
    // host:port with any Basic credentials, then TLS to the target inside the tunnel.
    return tcp(a, HostPort(proxy_->host, proxy_->port))
        .then([this](Stream s) { return tlsToProxy(kj::mv(s)); })
        .then([this, &a](Stream s) {
          const std::string target = HostPort(a.target.host, a.target.port);
          return OpenConnectTunnel(kj::mv(s), ConnectRequestHead(target, proxy_->authorization),
                                   a.address);
        })
        .then([this, &a](Stream s) { return tlsToTarget(a, kj::mv(s)); });
  }

  // Resolves `hostPort` off the loop and connects to it; `a.address` follows what is dialled.
  kj::Promise<Stream> tcp(Attempt& a, const std::string& hostPort) {
    // Set before resolving, so that a failed resolve or a timeout names the address that was asked
    // for.
    a.address = hostPort;
    return network_.parseAddress(hostPort)
        .catch_([&a](kj::Exception&& e) -> kj::Promise<kj::Own<kj::NetworkAddress>> {
          return DialFailure("cannot resolve " + a.address + ": " + Describe(e));
        })
        .then([&a](kj::Own<kj::NetworkAddress> address) {
          // From here on, errors name the resolved address rather than the name.
          a.address = address->toString().cStr();
          // attach keeps the NetworkAddress alive until the connect settles.
          auto connecting = address->connect().attach(kj::mv(address));
          return connecting.catch_([&a](kj::Exception&& e) -> kj::Promise<Stream> {
            return DialFailure("cannot connect to " + a.address + ": " + Describe(e));
          });
        })
        .then([&a](Stream stream) {
          TuneSocket(*stream);
          if (auto peer = PeerAddress(*stream)) a.address = *peer;
          return stream;
        });
  }

  kj::Promise<Stream> tlsToProxy(Stream stream) {
    // A plain HTTP proxy takes the CONNECT on the bare TCP stream.
    if (!proxy_->tls) return kj::mv(stream);
    const std::string name = HostPort(proxy_->host, proxy_->port);
    return handshake(kj::mv(stream), proxy_->host, proxy_->port, "TLS to proxy " + name);
  }

  kj::Promise<Stream> tlsToTarget(Attempt& a, Stream stream) {
    const DialTarget& t = a.target;
    if (!t.tls) return kj::mv(stream);
    return handshake(kj::mv(stream), t.host, t.port, "TLS to " + HostPort(t.host, t.port));
  }

  kj::Promise<Stream> handshake(Stream stream, const std::string& host, uint16_t port,
                                std::string what) {
    // evalNow also catches a throw from Connect itself, so every TLS failure gets the same "<what>
    // failed:" text. The by-reference captures are used only while evalNow runs.
    return kj::evalNow([&]() { return tls_.Connect(kj::mv(stream), host, port); })
        .catch_([what = kj::mv(what)](kj::Exception&& e) -> kj::Promise<Stream> {
          return DialFailure(what + " failed: " + Describe(e));
        });
  }

  kj::Network& network_;
  kj::Timer& timer_;
  TlsClient& tls_;
  kj::Duration timeout_;
  std::optional<ProxyRoute> proxy_;
  std::optional<std::string> proxyError_;
  std::string proxyAddress_;  // host:port as the URL gives them, for a proxy that cannot be used
};

}  // namespace

std::unique_ptr<Dialer> NewDialer(kj::Network& network, kj::Timer& timer, TlsClient& tls,
                                  std::optional<ProxyInfo> proxy, kj::Duration timeout) {
  return std::make_unique<DialerImpl>(network, timer, tls, std::move(proxy), timeout);
}

}  // namespace hollis::ingress
