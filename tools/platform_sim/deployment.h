#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "tools/platform_sim/pki.h"
#include "tools/platform_sim/platform_state.h"
#include "tools/platform_sim/sim_types.h"

namespace platform_sim {

struct DeploymentConfig {
  // The installation token's secret that the endpoint accepts in "token_id"; empty accepts any
  // non-empty secret.
  std::string token;
  // Port of the ping listener that the agent configuration points the host at (443 when 0).
  unsigned pingPort = 0;
  // Extra servers ("HOST:PORT") listed as collectors in the agent configuration.
  std::vector<std::string> collectors;
};

// The region's deployment host ("<label>.deployment.<domain>"): GET /api/v1/get_agent_files with
// the token's secret in "token_id" answers a freshly issued client certificate (leaf and chain,
// see Pki::IssueClientCert) and key, the CA bundle that the platform's servers chain to, and an
// agent configuration naming the region's ingress server. Requests are recorded and faults apply
// as on the other hosts. Event-loop thread only.
class Deployment final {
 public:
  Deployment(const Pki& pki, PlatformState& state, const common::Clock& clock,
             DeploymentConfig config);

  SimResponse Handle(const SimRequest& request);

 private:
  SimResponse answer(const SimRequest& request);

  const Pki& pki_;
  PlatformState& state_;
  const common::Clock& clock_;
  DeploymentConfig config_;
  unsigned issued_ = 0;
};

// A host with a "deployment" label after the region label.
bool IsDeploymentHost(std::string_view host);

// The agent configuration for a region's host: "servers" (what connectivity tests probe) with the
// ingress server ("ssl://<label>.<domain>:<port>") and the collectors; "message_server" (the
// communicator's routes) with the direct ingress route on port 443 and the collectors;
// "servers_v2" with the region's new-cell server; and a configuration id above 2^53.
std::string AgentConfigJson(std::string_view label, std::string_view domain, unsigned pingPort,
                            const std::vector<std::string>& collectors);

}  // namespace platform_sim
