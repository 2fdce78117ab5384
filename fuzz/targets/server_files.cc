// "SmartSocket.json", "config.json" and the heartbeat file's region, as the communicator's server
// selection reads them. The input's parts are the three files.

#include "common/layout/hollis_path_config.h"
#include "fuzz/support/fuzz_support.h"
#include "hollis/ingress/server_selector.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 3);
  // Only the three file paths are set; each input writes fresh scratch files and builds its own
  // config and selector.
  common::layout::HollisPathConfig paths;
  paths.SmartSocketFile = fuzz::WriteScratchFile("SmartSocket.json", parts[0]);
  paths.AgentConfigFilePath = fuzz::WriteScratchFile("config.json", parts[1]);
  paths.BootstrapHeartbeatFile = fuzz::WriteScratchFile("heartbeat.json", parts[2]);
  common::layout::AllConfig config(&paths);
  // The region is taken from the heartbeat file through AllConfig when the selector asks for it;
  // the client id is always 32 'a' characters.
  hollis::ingress::ServerSelector selector(
      {.smartSocketFile = paths.SmartSocketFile,
       .agentConfigFile = paths.AgentConfigFilePath,
       .domain = "orvane.example",
       .region = [&config]() { return config.GetRegion(); },
       .clientId = []() -> common::Result<std::string> { return std::string(32, 'a'); }},
      nullptr);
  // Inputs whose files don't read, or that leave no server to pick, stop here.
  if (!selector.readServersFromFile().ok()) return 0;
  auto best = selector.GetOptimalServer();
  if (!best) return 0;
  (void)selector.GetEnv(best->first);
  // Marking the best server failed and asking again covers the choice made after a failure.
  selector.ServerFailed(best->first);
  (void)selector.GetOptimalServer();
  (void)selector.updateTargetUrl("https://us1.api.orvane.example/api/v1/beacon");
  return 0;
}
