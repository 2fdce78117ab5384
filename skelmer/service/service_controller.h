#pragma once

#include "common/error.h"

namespace skelmer {

// A service's state as the init system reports it; as a command, started means start and stopped
// means stop. The numbers appear in log lines and error texts.
enum ServiceState : int {
  ServiceStateUnknown = 0,
  ServiceStateStarted = 1,
  ServiceStateStopped = 2,
};

// Queries and changes one service through the host's init system. Called from one thread.
class ServiceController {
 public:
  virtual ~ServiceController() = default;
  virtual void Cleanup() = 0;
  // Waits for the service's lock file to name a live service process (up to `startupAttempts`
  // seconds), then checks once a second, `lingerChecks` times, that it stays the same process.
  virtual common::Status LingerCheck(int startupAttempts, int lingerChecks) = 0;
  // Sends start (ServiceStateStarted) or stop (ServiceStateStopped) without waiting for the change.
  virtual common::Status ServiceControlCommand(ServiceState state) = 0;
  // ServiceStateStarted or ServiceStateStopped, or an error.
  virtual common::Result<ServiceState> ServiceStatus() = 0;
};

// Sends the command for `wanted` unless the service is already in that state; does not wait.
common::Status SetServiceState(ServiceController& controller, ServiceState wanted);

}  // namespace skelmer
