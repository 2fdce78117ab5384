/*
 * Runs an upgrade in a fixed order: existence check, pre stop hook, stop, wait for the stop, post
 * stop hook, pre start hook, start, post start hook. The first failure ends the run. Any failure
 * after the existence check sets the rollback flag, and the undo actions registered so far then
 * run newest first before the original error is returned.
 */
#include <fmt/format.h>

#include <chrono>
#include <stop_token>

#include "common/text/go_format.h"
#include "skelmer/base/poll_deadline.h"
#include "skelmer/upgrade/service_upgrader.h"

namespace skelmer {
namespace {

using common::Error;
using common::Status;

// Prefixes the hook's name and keeps the cause wrapped.
Error CallbackError(std::string_view name, const Error& err) {
  return Error::Wrap(fmt::format("callback {} error - {}", name, err.message()), err);
}

// Polls until the service reports stopped. An unreadable status is one more poll, not the end.
Status waitForStop(Logger& logger, ServiceUpgrader& upgrader, int stopAttempts,
                   common::Clock& clock) {
  // Loops stopAttempts - 1 times, sleeping a second before each status read, so the first read
  // comes a second after the stop was requested. The clock deadline ends the wait early when reads
  // are slow.
  const PollDeadline deadline(clock, stopAttempts - 1);
  for (int i = 1; i < stopAttempts && !deadline.Passed(); ++i) {
    clock.SleepFor(std::chrono::seconds(1), std::stop_token());
    auto state = upgrader.ServiceStatus();
    if (!state.ok()) {
      logger.Printf("Service in unknown state attempt {}/{} - {}", i, stopAttempts,
                    state.error().message());
    } else if (*state == ServiceStateStarted) {
      logger.Printf("Service still in started state attempt {}/{}", i, stopAttempts);
    } else if (*state == ServiceStateStopped) {
      logger.Printf("Service in stopped state attempt {}/{}", i, stopAttempts);
      return Status::Ok();
    } else {
      logger.Printf("Service in unknown state attempt {}/{}", i, stopAttempts);
    }
  }
  return Error(fmt::format("failed to stop the service after {} attempts", stopAttempts));
}

Status runSteps(Logger& logger, ServiceUpgrader& upgrader, int stopAttempts, common::Clock& clock,
                RollbackStack& stack, bool& rollback) {
  auto initial = upgrader.ServiceStatus();
  // Fails before any hook runs and with the flag still false, so nothing is undone.
  if (!initial.ok() || (*initial != ServiceStateStarted && *initial != ServiceStateStopped)) {
    return Error("service does not exist");
  }
  if (auto st = upgrader.PreStopFunc(stack); !st.ok()) {
    // Set on hook failures too, since a hook can register its undo action before it fails.
    rollback = true;
    return CallbackError("PreStopFunc", st.error());
  }
  if (auto st = SetServiceState(upgrader, ServiceStateStopped); !st.ok()) {
    rollback = true;
    return ServiceStopError(st.error());
  }
  if (auto st = waitForStop(logger, upgrader, stopAttempts, clock); !st.ok()) {
    rollback = true;
    return st;
  }
  if (auto st = upgrader.PostStopFunc(stack); !st.ok()) {
    rollback = true;
    return CallbackError("PostStopFunc", st.error());
  }
  if (auto st = upgrader.PreStartFunc(stack); !st.ok()) {
    rollback = true;
    return CallbackError("PreStartFunc", st.error());
  }
  if (auto st = SetServiceState(upgrader, ServiceStateStarted); !st.ok()) {
    rollback = true;
    return ServiceStartError(st.error());
  }
  if (auto st = upgrader.PostStartFunc(stack); !st.ok()) {
    rollback = true;
    return CallbackError("PostStartFunc", st.error());
  }
  return Status::Ok();
}

}  // namespace

Error ServiceStopError(const Error& err) {
  return Error::WrapWithId(kServiceStopError,
                           fmt::format("failed to stop service - {}", err.message()), err);
}

Error ServiceStartError(const Error& err) {
  return Error::WrapWithId(kServiceStartError,
                           fmt::format("failed to start service - {}", err.message()), err);
}

Status RunServiceUpgrader(Logger& logger, ServiceUpgrader& upgrader, int stopAttempts,
                          common::Clock& clock) {
  rollbackStack stack(logger);
  bool rollback = false;
  Status result = runSteps(logger, upgrader, stopAttempts, clock, stack, rollback);
  logger.Printf("Rollback trigger state: {}", common::text::BoolText(rollback));
  // Undo failures are only logged; the returned status is always runSteps' result.
  if (rollback) {
    const int failures = stack.Rollback();
    logger.Printf("Rollback completed - Total failures {}", failures);
  }
  return result;
}

}  // namespace skelmer
