#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "hollis/ingress/server_selector.h"
#include "hollis/ingress/transport.h"

namespace hollis::ingress {

// Turns the selector's best server into a transport. Loop thread (transports are loop objects).
class TransportManagerImpl final {
 public:
  TransportManagerImpl(ServerSelector& selector, TransportContext context)
      : selector_(selector), context_(context) {}

  // The current transport while the best server is unchanged and a transport exists; else a new
  // one for the best server. The server comes back even when building fails.
  struct Choice {
    std::shared_ptr<Transport> transport;  // null when building failed
    ServerHandle server;                   // null when there is no server list
    std::optional<common::Error> error;
  };
  Choice GetBestTransport(const std::shared_ptr<Transport>& current);

  void ServerFailed(const ServerHandle& server) { selector_.ServerFailed(server); }
  common::Result<std::pair<std::string, bool>> UpdateTargetUrl(const std::string& url) {
    return selector_.updateTargetUrl(url);
  }
  ServerSelector& selector() { return selector_; }

 private:
  common::Result<std::shared_ptr<Transport>> getClientTransport(const ServerHandle& server);

  ServerSelector& selector_;
  TransportContext context_;
};

}  // namespace hollis::ingress
