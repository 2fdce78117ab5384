#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/disposable_host.h"
#include "tests/e2e/sim_admin.h"

namespace e2e {

// The installation token's secret the simulator accepts, and the token ferrow is given.
inline constexpr const char* kDeployToken = "demo-install-secret";
inline constexpr const char* kInstallToken = "us1:demo-install-secret";
// The simulator's connectivity-test listener inside the disposable host.
inline constexpr const char* kPingListen = "127.0.0.1:8443";

// The names ferrow and pingwell reach for the region label "us" of `domain`: the deployment,
// bootstrap, api, storage and ingress hosts.
std::vector<std::string> ProvisioningHosts(const std::string& domain = kDomain);
// Simulator flags that serve the deployment endpoint and the ping listener for those names.
std::vector<std::string> ProvisioningSimArgs(const std::string& domain = kDomain);
// `names` and ProvisioningHosts(); a simulator command line and ProvisioningSimArgs().
std::vector<std::string> WithProvisioningHosts(std::vector<std::string> names);
std::vector<std::string> WithProvisioningSimArgs(std::vector<std::string> argv);

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs a built tool (e.g. "ferrow/ferrow") to its end (60 s at most).
ToolRun RunTool(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::filesystem::path& outputDir,
                const std::map<std::string, std::string>& env = {});

// Demo steps, narrated on standard output; false when the step failed.
// ferrow provisions the host: CA bundle, client certificate and key into the bootstrap's ssl
// folder, and the agent configuration into the agent's common folder (where the installer puts
// it).
bool DemoProvisionHost(const std::filesystem::path& build,
                       const testing_support::DisposableHost& h);
// pingwell checks the provisioned host against every server in its configuration.
bool DemoCheckConnectivity(const std::filesystem::path& build,
                           const testing_support::DisposableHost& h);

}  // namespace e2e
