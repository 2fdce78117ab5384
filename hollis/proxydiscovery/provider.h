#pragma once

#include <functional>
#include <optional>
#include <string>

#include "hollis/proxydiscovery/proxy.h"

namespace hollis::proxydiscovery {

inline constexpr size_t kMaxProxyConfigSize = 1 << 20;

// Which web proxy, if any, to use for a protocol and target: the proxy configuration file first,
// then the environment. Stateless: the file and the environment are read on every call, from any
// thread.
class ProxyProvider final {
 public:
  using GetenvFn = std::function<std::optional<std::string>(const std::string&)>;

  // `configPath` may be empty (no file). `getenv` defaults to the process environment.
  explicit ProxyProvider(std::string configPath, GetenvFn getenv = nullptr);

  std::optional<Proxy> GetProxy(const std::string& protocol, const std::string& target) const;

  // The file's proxy for the protocol; the reason when there is none.
  common::Result<Proxy> readConfigFileProxy(const std::string& protocol) const;

 private:
  std::optional<Proxy> readSystemEnvProxy(const std::string& protocol, const Url& target) const;

  std::string configPath_;
  GetenvFn getenv_;
};

}  // namespace hollis::proxydiscovery
