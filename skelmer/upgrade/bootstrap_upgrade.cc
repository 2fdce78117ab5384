/*
 * Supplies the upgrade hooks that replace the installed service binary, and the undo action each
 * one registers. Before the stop it registers a restart of the service. After the stop it kills
 * what the process hunter's snapshot left, copies the binary to a ".bak" file, registers a restore
 * from it, and installs the new binary with mode 0700. After the start it registers a stop and
 * runs the controller's linger check. Undo actions run newest first, so a failed linger check
 * stops the service, restores the binary, then starts it.
 */
#include "skelmer/upgrade/bootstrap_upgrade.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <stop_token>

#include "skelmer/base/errno_text.h"
#include "skelmer/base/poll_deadline.h"

namespace skelmer {
namespace {

// Each undo action is tried up to three times. checkService with 45 attempts polls at most 44
// times, one second apart.
constexpr int kHandlerAttempts = 3;
constexpr int kCheckServiceAttempts = 45;
// Passed unchanged to the controller's LingerCheck as its startup attempts and linger checks.
constexpr int kStartupAttempts = 30;
constexpr int kLingerChecks = 60;
constexpr mode_t kBinaryMode = 0700;

}  // namespace

BootstrapUpgrade::BootstrapUpgrade(ServiceController& controller, Logger& logger,
                                   ProcessHunter& hunter, OsFuncs& os, common::Clock& clock,
                                   Paths paths)
    : controller_(controller),
      logger_(logger),
      hunter_(hunter),
      os_(os),
      clock_(clock),
      paths_(std::move(paths)) {}

common::Status BootstrapUpgrade::PreStopFunc(RollbackStack& stack) {
  logger_.Print("Calling pre stop handler");
  (void)stack.RegisterCallback(kHandlerAttempts, "preStopRestoreServiceStart", [this] {
    logger_.Print("Attempting to restoring service to started state");
    auto st = checkService(ServiceStateStarted, kCheckServiceAttempts);
    if (st.ok()) logger_.Print("Service successfully put back in started state");
    return st;
  });
  return common::Status::Ok();
}

common::Status BootstrapUpgrade::PostStopFunc(RollbackStack& stack) {
  logger_.Print("Calling post stop handler");
  logger_.Print("Killing any lingering processes found from our snapshot");
  // A failed kill ends the hook before the binary is touched, with only the restart registered.
  if (auto st = hunter_.KillProcessSnapshot(); !st.ok()) return st;
  // Through a temporary file and a rename, as the binary: a failed copy keeps the previous
  // backup, and a link planted under the backup's name is replaced, not followed.
  if (auto st = copyKeepingMode(paths_.targetBootstrap, backupPath()); !st.ok()) return st;
  (void)stack.RegisterCallback(kHandlerAttempts, "postStopRestoreServiceBinary", [this] {
    logger_.Print("Attempting to restore service binary from backup");
    return copyKeepingMode(backupPath(), paths_.targetBootstrap);
  });
  // From here on, a failure leaves the restore handler registered above, so rollback copies the
  // backup back with the original's mode.
  if (auto st =
          ReplaceFile(logger_, os_, paths_.sourceBootstrap, paths_.targetBootstrap, kBinaryMode);
      !st.ok()) {
    return st;
  }
  // The mode is set again after the rename. A failure here is logged, returned, and undone by the
  // restore handler.
  if (::chmod(paths_.targetBootstrap.c_str(), kBinaryMode) != 0) {
    common::Error err(fmt::format("chmod {}: {}", paths_.targetBootstrap, ErrnoText(errno)));
    logger_.Printf("Setting permissions failed.  {}", err.message());
    return err;
  }
  return common::Status::Ok();
}

common::Status BootstrapUpgrade::PreStartFunc(RollbackStack&) {
  logger_.Print("Calling pre start handler - not implemented");
  return common::Status::Ok();
}

common::Status BootstrapUpgrade::PostStartFunc(RollbackStack& stack) {
  logger_.Print("Calling post start handler");
  (void)stack.RegisterCallback(kHandlerAttempts, "restartServiceStopStateHandler", [this] {
    logger_.Print(
        "Linger checks failed, rolling service back to stopped state so we can undo changes");
    auto st = checkService(ServiceStateStopped, kCheckServiceAttempts);
    if (st.ok()) logger_.Print("Service successfully put back in stopped state");
    return st;
  });
  // The stop handler is registered before this check, so on rollback the service is stopped first,
  // then the binary restored, then the service restarted.
  return controller_.LingerCheck(kStartupAttempts, kLingerChecks);
}

common::Status BootstrapUpgrade::copyKeepingMode(const std::string& from, const std::string& to) {
  struct stat st;
  // stat follows links, so the mode is that of the file a link points to. The & 07777 keeps
  // permission and special bits and drops the file-type bits.
  if (::stat(from.c_str(), &st) != 0) {
    return common::Error(fmt::format("stat {}: {}", from, ErrnoText(errno)));
  }
  return ReplaceFile(logger_, os_, from, to, st.st_mode & 07777);
}

common::Status BootstrapUpgrade::checkService(ServiceState wanted, int attempts) {
  // A refused command is only logged; polling still runs and succeeds if the status reaches the
  // wanted state.
  if (auto st = controller_.ServiceControlCommand(wanted); !st.ok()) {
    logger_.Printf("Failed to set the service command state to {} on failure {}",
                   static_cast<int>(wanted), st.error().message());
  }
  logger_.Printf("Waiting {}(s) for service to reach desired state {}", attempts,
                 static_cast<int>(wanted));
  const PollDeadline deadline(clock_, attempts - 1);
  // Runs attempts - 1 times (44 polls for 45), each after a one-second sleep, unless the clock
  // deadline passes first. Attempts of 1 or less poll nothing and fail.
  for (int n = attempts; n >= 2 && !deadline.Passed(); --n) {
    clock_.SleepFor(std::chrono::seconds(1), std::stop_token());
    auto state = controller_.ServiceStatus();
    // An unreadable status uses up a poll without ending the wait.
    if (!state.ok()) {
      logger_.Printf("Failed checking service status {}", state.error().message());
    } else if (*state == wanted) {
      return common::Status::Ok();
    } else {
      logger_.Printf("Service not in desired state {} - {}", static_cast<int>(wanted),
                     static_cast<int>(*state));
    }
  }
  return common::Error(fmt::format("unable to get service into desired state {} after {} attempts",
                                   static_cast<int>(wanted), attempts));
}

}  // namespace skelmer
