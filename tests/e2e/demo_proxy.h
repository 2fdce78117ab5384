#pragma once

#include <filesystem>

#include "testing/disposable_host.h"
#include "tests/e2e/sim_admin.h"

namespace e2e {

// Lists the simulator as the one direct ingress server, as the agent's measurement would.
void WriteDemoServerFiles(const testing_support::DisposableHost& host);

// A component's request through hollis's proxy socket, narrated: it reaches the simulator signed.
void DemoProxyRequest(const testing_support::DisposableHost& host, const SimAdmin& admin);

}  // namespace e2e
