#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "brantle/hollisclient/budgeted_notifier.h"
#include "brantle/hollisclient/hollis_client.h"
#include "brantle/hollisclient/hub_notifier.h"
#include "brantle/hub/hub_links.h"

namespace brantle::hollisclient {

inline constexpr char kBrokerComponentName[] = "brantle";

// The broker's link to hollis as the hub holds it: the client registered as "brantle" with empty
// callbacks, and the notifier for the beacon loop (with its budget per pass).
class BrokerHollisLink final : public hub::HubHollisClient {
 public:
  // `rpcSocketFile`: common::layout::DefaultPathConfig().RpcSocketFile in the broker.
  BrokerHollisLink(std::stop_token root, std::string rpcSocketFile, common::Clock& clock)
      : client_(kBrokerComponentName, std::move(root), std::move(rpcSocketFile)),
        callbacks_(std::make_shared<CallbackHandlersImpl>()),
        notifier_(client_),
        budgeted_(notifier_, clock) {}

  common::Status Register() override { return client_.Register(callbacks_, ""); }
  void Unregister() override { client_.Unregister(); }
  HollisNotifier& Notifier() override { return budgeted_; }

  HollisClient& Client() { return client_; }

 private:
  HollisClient client_;
  std::shared_ptr<CallbackHandlersImpl> callbacks_;
  HubNotifier notifier_;
  BudgetedNotifier budgeted_;
};

}  // namespace brantle::hollisclient
