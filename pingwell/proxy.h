#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "pingwell/conn.h"
#include "pingwell/tls_conn.h"

namespace pingwell {

// A proxy URL, already split: scheme, "HOST:PORT" and optional user information.
struct ProxyUrl {
  std::string scheme;
  std::string hostPort;
  bool hasUser = false;
  std::string username;
  std::string password;

  // SCHEME://[xxxxx@]HOST:PORT: user name and password masked.
  std::string Redacted() const;
};

// Opens connections: one operation, Dial(network, "HOST:PORT").
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual common::Result<std::unique_ptr<TcpConn>> Dial(std::string_view network,
                                                        std::string_view address) = 0;
};

// explicitProxy: a direct TCP connect with a 20-second time-out, used to reach the proxy.
class ExplicitProxy final : public Dialer {
 public:
  explicit ExplicitProxy(std::chrono::milliseconds timeout = std::chrono::seconds(20))
      : timeout_(timeout) {}
  common::Result<std::unique_ptr<TcpConn>> Dial(std::string_view network,
                                                std::string_view address) override;

 private:
  std::chrono::milliseconds timeout_;
};

// The error kind for a proxy scheme other than "http" or "https".
inline constexpr const char* kErrorUnsupportedScheme = "ErrorUnsupportedScheme";

// ConnectDialer: asks the proxy for a tunnel with CONNECT (Basic authorisation when the proxy URL
// has user information) and hands the proxy connection back as the tunnel. The CONNECT exchange
// has its own deadline; bytes that follow the answer's head belong to the tunnel.
class ConnectDialer final : public Dialer {
 public:
  // New: "http" and "https" both mean plain TCP to the proxy; any other scheme fails with
  // "Error: unsupported scheme <scheme>" (identity kErrorUnsupportedScheme).
  static common::Result<std::unique_ptr<ConnectDialer>> New(
      const ProxyUrl& proxyUrl, std::unique_ptr<Dialer> proxyDialer,
      std::chrono::milliseconds exchangeTimeout = std::chrono::seconds(10));

  common::Result<std::unique_ptr<TcpConn>> Dial(std::string_view network,
                                                std::string_view target) override;

 private:
  ConnectDialer() = default;

  ProxyUrl proxyUrl_;
  std::unique_ptr<Dialer> proxyDialer_;
  bool haveAuth_ = false;
  std::string username_;
  std::string password_;
  std::chrono::milliseconds exchangeTimeout_{0};
};

// A tunnel to `target` through the proxy.
common::Result<std::unique_ptr<TcpConn>> GetProxyConnectionToServer(std::string_view target,
                                                                    const ProxyUrl& proxy);

// A TLS client over a tunnel to `target`; the server name is the target's host part. The
// handshake runs here, under `handshakeTimeout`.
common::Result<std::unique_ptr<Conn>> GetProxyTlsConnectionToServer(
    std::string_view target, const ProxyUrl& proxy, const TlsSettings& settings,
    std::chrono::milliseconds handshakeTimeout);

}  // namespace pingwell
