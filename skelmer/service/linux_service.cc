/*
 * Runs a service's status, start and stop commands through the detected init system's tools. After
 * a start, it checks through a lock file that the service comes up and stays up. NewController
 * detects the init system once and builds the controller around it. Argument order follows the
 * kind: systemd takes "TOOL VERB NAME", the others "TOOL NAME VERB", and chkconfig's status runs
 * "SCRIPT status". LingerCheck paces itself with one-second sleeps on the injected clock, under
 * one deadline covering all its rounds.
 */
#include "skelmer/service/linux_service.h"

#include <fmt/format.h>

#include <chrono>
#include <stop_token>
#include <vector>

#include "skelmer/base/poll_deadline.h"

namespace skelmer {
namespace {

using common::Error;
using common::Status;

// Used only in the status log line; any value outside the listed cases also reads "generic".
std::string_view KindLabel(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::kSystemd:
      return "systemd";
    case ServiceKind::kChkconfig:
      return "chkconfig";
    case ServiceKind::kLsb:
      return "lsb";
    case ServiceKind::kGeneric:
      break;
  }
  return "generic";
}

// A linger check that cannot be made in time fails: the service was not seen up long enough.
common::Result<pid_t> DeadlineError(int rounds) {
  return Error(fmt::format("the checks ran past their limit of {} s",
                           PollDeadline::BudgetFor(rounds).count()));
}

}  // namespace

LinuxServiceController::LinuxServiceController(ControllerDeps deps, InitSystem init,
                                               std::string serviceName, LockFileCheck lockFile)
    : deps_(deps),
      init_(std::move(init)),
      serviceName_(std::move(serviceName)),
      lockFile_(std::move(lockFile)) {
  // The check always uses the controller's signaller, replacing whatever lockFile carried.
  lockFile_.signaller = deps_.signaller;
}

common::Result<ServiceState> LinuxServiceController::ServiceStatus() {
  deps_.logger->Printf("Checking {} service status", KindLabel(init_.kind));
  std::vector<std::string> argv;
  switch (init_.kind) {
    case ServiceKind::kSystemd:
      argv = {init_.statusTool, "status", serviceName_};
      break;
    case ServiceKind::kChkconfig:
      argv = {init_.statusTool, "status"};
      break;
    default:
      argv = {init_.statusTool, serviceName_, "status"};
  }
  // Status commands exit non-zero for a stopped service: the text decides, not the exit status.
  CommandOutcome out = deps_.runner->Run(argv, /*captureOutput=*/true);
  // Any output is parsed even when the command failed. The error is returned only when there is no
  // output, and no output without an error is an unknown state.
  if (!out.output.empty()) return ParseServiceStatus(init_.kind, out.output);
  if (out.error) return *out.error;
  return Error("unknown state, no output");
}

Status LinuxServiceController::ServiceControlCommand(ServiceState state) {
  deps_.logger->Print("Sending control command to service");
  if (state != ServiceStateStarted && state != ServiceStateStopped) {
    return Error(fmt::format("state must be of type {} or {} - got type {}",
                             static_cast<int>(ServiceStateStarted),
                             static_cast<int>(ServiceStateStopped), static_cast<int>(state)));
  }
  const std::string verb = state == ServiceStateStarted ? "start" : "stop";
  std::vector<std::string> argv =
      init_.kind == ServiceKind::kSystemd
          ? std::vector<std::string>{init_.controlTool, verb, serviceName_}
          : std::vector<std::string>{init_.controlTool, serviceName_, verb};
  CommandOutcome out = deps_.runner->Run(argv, /*captureOutput=*/false);
  // The callers poll the status; a failed command is only worth a line.
  if (out.error) {
    deps_.logger->Printf("Received error from service {} command {}", verb, out.error->message());
  }
  return Status::Ok();
}

Status LinuxServiceController::LingerCheck(int startupAttempts, int lingerChecks) {
  deps_.logger->Print("Performing linger checks");
  const PollDeadline deadline(*deps_.clock, startupAttempts + lingerChecks);
  // A failed startup check sleeps a second and retries. The first pass runs the linger checks and
  // returns, so the outer loop never resumes after it. Example: 3 startup attempts and 5 linger
  // checks with a pass at attempt 2 cost one sleep plus five.
  for (int i = 1; i <= startupAttempts && !deadline.Passed(); ++i) {
    if (auto started = lockFile_.Check(std::nullopt); !started.ok()) {
      deps_.logger->Printf("Startup check fail attempt {} - {}", i, started.error().message());
      deps_.clock->SleepFor(std::chrono::seconds(1), std::stop_token());
      continue;
    }
    deps_.logger->Print("Startup checks passed - doing linger checks");
    // Each linger check is handed the PID the previous one returned; the first gets none.
    std::optional<pid_t> previous;
    for (int j = 1; j <= lingerChecks; ++j) {
      deps_.logger->Printf("Doing linger check {}/{}", j, lingerChecks);
      // Once the deadline has passed, the remaining check fails without consulting the lock file.
      auto pid = deadline.Passed() ? DeadlineError(startupAttempts + lingerChecks)
                                   : lockFile_.Check(previous);
      if (!pid.ok()) {
        return Error(
            fmt::format("failed linger check {}/{} - {}", j, lingerChecks, pid.error().message()));
      }
      previous = *pid;
      deps_.clock->SleepFor(std::chrono::seconds(1), std::stop_token());
    }
    deps_.logger->Print("Linker checks passed");
    return Status::Ok();
  }
  // Reached when every startup attempt failed, when the deadline passed first, or when
  // startupAttempts is 0 or less.
  return Error("failed startup checks");
}

std::unique_ptr<LinuxServiceController> NewController(ControllerDeps deps, const std::string& root,
                                                      LockFileCheck lockFile,
                                                      const std::string& serviceName) {
  InitSystem init = DetectInitSystem(*deps.logger, root, serviceName);
  return std::make_unique<LinuxServiceController>(deps, std::move(init), serviceName,
                                                  std::move(lockFile));
}

}  // namespace skelmer
