#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "hollis/ingress/server.h"
#include "hollis/proxydiscovery/provider.h"

namespace hollis::ingress {

// The proxy a transport uses: where, and the credentials (never logged).
struct ProxyInfo {
  std::string url;  // "scheme://host:port", no credentials
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// The host's web proxy as seen by the ingress servers: the provider asked for the platform API
// base URL, read on first use and kept. Thread-safe.
class SystemProxy final {
 public:
  using ApiUrlFn = std::function<common::Result<std::string>()>;
  SystemProxy(const proxydiscovery::ProxyProvider* provider, ApiUrlFn apiUrl)
      : provider_(provider), apiUrl_(std::move(apiUrl)) {}

  // The provider's proxy for "https" and no particular target.
  std::optional<proxydiscovery::Proxy> AnyProxy() const;

  // The proxy to dial for the server: none for direct ingress, the provider's proxy when it is
  // the same host and port as a proxy or collector server, else the server itself.
  common::Result<std::optional<ProxyInfo>> GetSystemProxyInfo(const Server& server);

 private:
  const proxydiscovery::ProxyProvider* provider_;
  ApiUrlFn apiUrl_;
  std::mutex mu_;
  std::optional<std::string> apiUrlCache_;
};

ProxyInfo ToProxyInfo(const proxydiscovery::Proxy& proxy);

}  // namespace hollis::ingress
