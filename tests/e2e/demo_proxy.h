#pragma once

#include <filesystem>

#include "testing/disposable_host.h"
#include "tests/e2e/sim_admin.h"

namespace e2e {

// Measures every server config.json lists (each a host of the simulator), as the agent's
// measurement would; without a config.json the simulator's API host is the one server.
void WriteDemoServerFiles(const testing_support::DisposableHost& host);

// A component's request through hollis's proxy socket, narrated: it reaches the simulator signed.
// False, with the reason on the console, when it does not.
bool DemoProxyRequest(const testing_support::DisposableHost& host, const SimAdmin& admin);

}  // namespace e2e
