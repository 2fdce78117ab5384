#pragma once

#include <kj/timer.h>

#include "tools/platform_sim/command_queue.h"
#include "tools/platform_sim/connection_log.h"
#include "tools/platform_sim/fault_table.h"
#include "tools/platform_sim/platform_store.h"
#include "tools/platform_sim/request_log.h"

namespace platform_sim {

// Everything the simulated platform holds, shared by the platform routes and the admin API.
// Event-loop thread only.
struct PlatformState {
  explicit PlatformState(kj::Timer& timer) : commands(timer) {}

  RequestLog requests;
  ConnectionLog connections;
  CommandQueue commands;
  FaultTable faults;
  PlatformStore store;

  void Reset() {
    requests.Clear();
    connections.Clear();
    commands.Clear();
    faults.Clear();
    store.Clear();
  }
};

}  // namespace platform_sim
