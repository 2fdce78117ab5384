#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "skelmer/base/logger.h"
#include "skelmer/service/service_controller.h"
#include "skelmer/upgrade/rollback_stack.h"

namespace skelmer {

// What the upgrade sequence drives: a service controller plus four hooks around the stop and the
// start, each of which may register undo actions.
class ServiceUpgrader : public ServiceController {
 public:
  virtual common::Status PostStartFunc(RollbackStack& stack) = 0;
  virtual common::Status PostStopFunc(RollbackStack& stack) = 0;
  virtual common::Status PreStartFunc(RollbackStack& stack) = 0;
  virtual common::Status PreStopFunc(RollbackStack& stack) = 0;
};

// Identities of the two errors below, for Error::Is.
inline constexpr const char* kServiceStopError = "ServiceStopError";
inline constexpr const char* kServiceStartError = "ServiceStartError";

// "failed to stop service - %s" around the cause.
common::Error ServiceStopError(const common::Error& err);
// "failed to start service - %s" around the cause.
common::Error ServiceStartError(const common::Error& err);

// Stops the service (polling its status once a second, stopAttempts - 1 times), runs the hooks,
// starts it again; on any failure runs the undo actions registered so far, newest first.
common::Status RunServiceUpgrader(Logger& logger, ServiceUpgrader& upgrader, int stopAttempts,
                                  common::Clock& clock);

}  // namespace skelmer
