#pragma once

#include <string>

namespace hollis::proxy {

// What components learn about the way to the platform (`getEnv`): the web proxy in use, its
// credentials, the host's region and its client ID.
struct CurrentEnvironment {
  std::string ProxyServer;
  std::string ProxyAuth;
  std::string Region;
  std::string ClientId;
};

}  // namespace hollis::proxy
