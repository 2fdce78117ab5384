#pragma once

#include <kj/async-io.h>
#include <kj/timer.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "hollis/ingress/system_proxy.h"
#include "hollis/ingress/tls_client.h"

namespace hollis::ingress {

inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kKeepAliveSeconds = 30;

// Where a connection goes. `connectTo` ("address:port") replaces the host's own address when set:
// a test seam for plain HTTP to a local server.
struct DialTarget {
  std::string host;  // a host name, an IPv4 address or a bracketed IPv6 address
  uint16_t port = 443;
  bool tls = true;
  std::string connectTo;
};

// A connection ready for HTTP to the target, or why there is none. `address` is the address
// last dialled (the proxy's when there is one), for the error's blame.
struct DialResult {
  kj::Own<kj::AsyncIoStream> stream;
  std::string address;
  std::optional<common::Error> error;
};

// Opens connections for one transport: TCP with keep-alive probes, to the fixed proxy when there
// is one (then a CONNECT tunnel with Basic credentials), then TLS. The whole dial has
// kConnectTimeoutSeconds. Loop thread.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual kj::Promise<DialResult> Dial(const DialTarget& target) = 0;
};

// `tls` must outlive the dialer, and the dialer its dials. `timeout` bounds each whole dial.
std::unique_ptr<Dialer> NewDialer(kj::Network& network, kj::Timer& timer, TlsClient& tls,
                                  std::optional<ProxyInfo> proxy,
                                  kj::Duration timeout = kConnectTimeoutSeconds * kj::SECONDS);

}  // namespace hollis::ingress
