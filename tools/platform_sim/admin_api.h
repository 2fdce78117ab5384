#pragma once

#include "common/clock.h"
#include "tools/platform_sim/platform_state.h"
#include "tools/platform_sim/script_signer.h"
#include "tools/platform_sim/sim_types.h"

namespace platform_sim {

// The operator's view of the simulated platform: queue commands, set answers and faults, read
// back what the agent sent. Plain JSON over loopback HTTP (see README.md). Event-loop thread only.
class AdminApi final {
 public:
  // `signer` may be null; script signing then answers 501.
  AdminApi(PlatformState& state, const ScriptSigner* signer, const common::Clock& clock)
      : state_(state), signer_(signer), clock_(clock) {}

  SimResponse Handle(const SimRequest& request);

 private:
  SimResponse addFaults(const std::string& body);
  SimResponse addResponses(const std::string& body);
  SimResponse signScript(const SimRequest& request);
  SimResponse listArchive(const SimRequest& request);

  PlatformState& state_;
  const ScriptSigner* signer_;
  const common::Clock& clock_;
};

}  // namespace platform_sim
