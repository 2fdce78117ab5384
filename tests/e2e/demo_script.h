#pragma once

#include <filesystem>

#include "testing/disposable_host.h"
#include "tests/e2e/sim_admin.h"

namespace e2e {

// Before brantle starts: queues a run-script command signed by the simulator's script-signing
// intermediate (provisioning put that intermediate into the host's client.crt).
bool QueueSignedScriptDemo(const SimAdmin& admin);

// Waits for the script's final report and prints its archived output.
bool ShowSignedScriptDemo(const SimAdmin& admin);

}  // namespace e2e
