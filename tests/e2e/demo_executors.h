#pragma once

#include "testing/disposable_host.h"
#include "tests/e2e/sim_admin.h"

namespace demo {

// The demo's step for queries, file fetches and configuration writes: queues one of each while
// the broker runs and shows what reached the simulator (query rows, the archive's entries as the
// simulator lists them after opening it with the password, the written file and its backup).
// `t0` is the broker's start in epoch milliseconds. False when a command did not complete.
bool RunDataExecutorsStep(const testing_support::DisposableHost& host, const e2e::SimAdmin& admin,
                          long long t0);

}  // namespace demo
