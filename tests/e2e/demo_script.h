#pragma once

#include <filesystem>

#include "testing/disposable_host.h"
#include "tests/e2e/sim_admin.h"

namespace e2e {

// Before brantle starts: the host's certificate file gets the simulator's script-signing
// intermediate, and a signed run-script command is queued.
void QueueSignedScriptDemo(const SimAdmin& admin, const testing_support::DisposableHost& host,
                           const std::filesystem::path& simState);

// Waits for the script's final report and prints its archived output.
void ShowSignedScriptDemo(const SimAdmin& admin);

}  // namespace e2e
