/*
 * Turns what the proxy provider reports into the ProxyInfo a transport dials. GetSystemProxyInfo
 * reads the API base URL once under the mutex, asks the provider for an https proxy to it, then
 * chooses by server type. ToProxyInfo keeps only scheme, host and any credentials.
 */
#include "hollis/ingress/system_proxy.h"

#include "common/log/logger.h"

namespace hollis::ingress {

ProxyInfo ToProxyInfo(const proxydiscovery::Proxy& proxy) {
  ProxyInfo info;
  std::string scheme = proxy.Protocol().empty() ? "http" : proxy.Protocol();
  info.url = scheme + "://" + proxy.URL().host;
  auto [user, hasUser] = proxy.Username();
  if (hasUser) info.user = user;
  auto [password, hasPassword] = proxy.Password();
  if (hasPassword) info.password = password;
  return info;
}

std::optional<proxydiscovery::Proxy> SystemProxy::AnyProxy() const {
  if (provider_ == nullptr) return std::nullopt;
  return provider_->GetProxy("https", "");
}

common::Result<std::optional<ProxyInfo>> SystemProxy::GetSystemProxyInfo(const Server& server) {
  if (provider_ == nullptr) return common::Error("ProxyProvider is nil");
  std::string apiUrl;
  {
    std::lock_guard lock(mu_);
    // A failed read caches nothing, so the next call tries the URL function again.
    if (!apiUrlCache_) {
      auto url = apiUrl_();
      if (!url) return url.error();
      apiUrlCache_ = *url;
    }
    apiUrl = *apiUrlCache_;
  }
  auto found = provider_->GetProxy("https", apiUrl);
  if (found) common::log::Log("Found system proxy info:  " + found->String());
  bool viaProxy = server.ServerType == kTypeProxy ||
                  (server.ServerType == kTypeCollector && server.port == "8037");
  if (viaProxy) {
    // Ports compare as text, so a provider port 8080 matches "8080" but not "08080".
    if (found && found->Host() == server.host && std::to_string(found->Port()) == server.port) {
      return std::optional<ProxyInfo>(ToProxyInfo(*found));
    }
    return std::optional<ProxyInfo>(ProxyInfo{server.URL, std::nullopt, std::nullopt});
  }
  common::log::Log("WARNING: Unable to find system proxy info for active server");
  return std::optional<ProxyInfo>();
}

}  // namespace hollis::ingress
