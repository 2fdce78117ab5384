// "proxy.config" and the proxy environment values, as the communicator's proxy discovery reads
// them. The input's parts: the file, HTTPS_PROXY, HTTP_PROXY, ALL_PROXY, NO_PROXY and the target
// URL.

#include <map>

#include "fuzz/support/fuzz_support.h"
#include "hollis/proxydiscovery/provider.h"
#include "hollis/proxydiscovery/proxy.h"

namespace {

using hollis::proxydiscovery::Proxy;

// Calls each accessor on a proxy the provider returned, so its text, URL and credential forms are
// all built from parsed input; the results are dropped.
void UseProxy(const Proxy& proxy) {
  (void)proxy.String();
  (void)proxy.URL().String();
  (void)proxy.Username();
  (void)proxy.Password();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 6);
  const std::string path = fuzz::WriteScratchFile("proxy.config", parts[0]);
  std::map<std::string, std::string> env = {{"HTTPS_PROXY", std::string(parts[1])},
                                            {"HTTP_PROXY", std::string(parts[2])},
                                            {"ALL_PROXY", std::string(parts[3])},
                                            {"NO_PROXY", std::string(parts[4])}};
  // Lookups go to the map rather than the process environment, so each input sets its own values;
  // a name outside the four keys reads as unset.
  hollis::proxydiscovery::ProxyProvider provider(
      path, [&env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      });
  const std::string target(parts[5]);
  // Each protocol is asked once with the target URL and once from the config file alone.
  for (const char* protocol : {"https", "http", "socks5"}) {
    if (auto proxy = provider.GetProxy(protocol, target)) UseProxy(*proxy);
    if (auto proxy = provider.readConfigFileProxy(protocol)) UseProxy(*proxy);
  }
  // Masking runs on every environment value, whether or not it parsed as a proxy.
  for (const auto& [name, value] : env) (void)hollis::proxydiscovery::MaskProxyText(value);
  return 0;
}
