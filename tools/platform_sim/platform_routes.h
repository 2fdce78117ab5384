#pragma once

#include <kj/async.h>
#include <kj/timer.h>

#include <string>
#include <string_view>

#include "common/clock.h"
#include "tools/platform_sim/host_identity.h"
#include "tools/platform_sim/platform_state.h"
#include "tools/platform_sim/sim_types.h"

namespace platform_sim {

struct RoutesConfig {
  std::string clientId;
  // Longest time a work poll is held open, whatever waitTimeSeconds asks for.
  kj::Duration maxPollWait = 60 * kj::SECONDS;
};

// The platform's side of every request the agent sends: identity and signature check, recording,
// injected faults, then the endpoint's answer. Transport-free; event-loop thread only.
class PlatformRoutes final {
 public:
  PlatformRoutes(PlatformState& state, kj::Timer& timer, const common::Clock& clock,
                 IdentitySource identity, RoutesConfig config);

  kj::Promise<SimResponse> Handle(SimRequest request);

 private:
  kj::Promise<SimResponse> dispatch(const SimRequest& r, bool storageHost, bool compressed);
  kj::Promise<SimResponse> pollForWork(const SimRequest& r, std::string_view pathClientId);
  SimResponse fetchScript(const SimRequest& r);
  SimResponse upload(const SimRequest& r, std::string destination, bool compressed);
  Report makeReport(const SimRequest& r) const;

  PlatformState& state_;
  kj::Timer& timer_;
  const common::Clock& clock_;
  IdentitySource identity_;
  RoutesConfig config_;
};

// Storage hosts have a "storage" label after the region ("us1.storage.<domain>",
// "storage.main.<domain>").
bool IsStorageHost(std::string_view host);

}  // namespace platform_sim
