#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "hollis/ingress/server_ring.h"
#include "hollis/ingress/system_proxy.h"

namespace hollis::ingress {

// What getEnv hands to components.
struct CurrentEnvironment {
  std::string ProxyServer;
  std::string ProxyAuth;
  std::string Region;
  std::string ClientId;
};

// The new cell's form of a host: every ".api." + domain in it becomes ".api.main." + domain.
std::string NewCellHost(std::string host, const std::string& domain);

// Keeps the ring of usable ingress servers from SmartSocket.json and config.json, moves on when
// the best one fails and decides when API requests go to the new cell. Thread-safe; all state
// under one mutex (taken after the proxy handler's transport mutex).
class ServerSelector final {
 public:
  struct Settings {
    std::string smartSocketFile;
    std::string agentConfigFile;
    std::string domain;  // platform ingress domain
    std::function<common::Result<std::string>()> region;
    std::function<common::Result<std::string>()> clientId;
  };

  ServerSelector(Settings settings, SystemProxy* systemProxy)
      : settings_(std::move(settings)), systemProxy_(systemProxy) {}

  // Re-reads both files; on error the old ring stays.
  common::Status readServersFromFile();

  // The current best server and whether it changed since the last call.
  common::Result<std::pair<ServerHandle, bool>> GetOptimalServer();
  void ServerFailed(const ServerHandle& server);
  // The target with ".api.<domain>" turned into ".api.main.<domain>" when the new cell is chosen.
  common::Result<std::pair<std::string, bool>> updateTargetUrl(const std::string& targetUrl);
  common::Result<CurrentEnvironment> GetEnv(const ServerHandle& server) const;

  SystemProxy* systemProxy() const { return systemProxy_; }
  bool isNewCellServerJailed() const;

 private:
  Settings settings_;
  SystemProxy* systemProxy_;
  mutable std::mutex serverMutex_;
  bool isNewCellServerJailed_ = true;
  bool isNewCellConfigPresent_ = false;
  std::unique_ptr<ServerRing> bestServer_;
  bool bestServerChanged_ = false;
  int serverFailedCount_ = 0;
};

}  // namespace hollis::ingress
