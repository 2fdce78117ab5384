#include "skelmer/app/tool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "common/clock.h"
#include "skelmer/app/upgrade_paths.h"
#include "skelmer/base/command_runner.h"
#include "skelmer/base/errno_text.h"
#include "skelmer/base/logger.h"
#include "skelmer/base/signaller.h"
#include "skelmer/files/file_utils.h"
#include "skelmer/hunter/process_hunter.h"
#include "skelmer/service/cgroup_check.h"
#include "skelmer/service/linux_service.h"
#include "skelmer/upgrade/bootstrap_upgrade.h"

namespace skelmer {
namespace {

constexpr int kStopAttempts = 45;

sigset_t RoutedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&set, sig);
  return set;
}

// Interrupt and terminate are logged and otherwise ignored, so an upgrade is never left half
// done; hang-up, child-status and broken-pipe signals are taken and dropped. They are blocked
// and received here rather than ignored: ignoring child-status would lose the exit statuses of
// the commands we start, and children must not inherit ignored signals.
void StartSignalTask(std::shared_ptr<Logger> logger) {
  std::thread([logger] {
    const sigset_t set = RoutedSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGINT) logger->Print("Got signal interrupt - ignoring");
      if (sig == SIGTERM) logger->Print("Got signal terminated - ignoring");
    }
  }).detach();
}

std::string StatError(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return "";
  return fmt::format("stat {}: {}", path, ErrnoText(errno));
}

int Upgrade(Logger& logger, const UpgradePaths& paths) {
  logger.Printf("Parent Process ID: {}", ::getppid());
  logger.Printf("Process ID: {}", ::getpid());
  if (auto err = StatError(paths.sourceBinary); !err.empty()) {
    logger.Printf("Version binary {} stat error {}", paths.sourceBinary, err);
    return 1;
  }
  if (auto err = StatError(paths.targetBinary); !err.empty()) {
    logger.Printf("Service binary {} stat error {}", paths.targetBinary, err);
    return 1;
  }

  common::RealClock clock;
  RealCommandRunner runner;
  RealSignaller signaller;
  RealOsFuncs os;
  ControllerDeps deps{&logger, &runner, &clock, &signaller};
  LockFileCheck lockFile{kLockFile, kServiceName};
  std::unique_ptr<LinuxServiceController> controller =
      NewController(deps, "", lockFile, kServiceName);
  struct CleanupAtEnd {
    ServiceController& c;
    ~CleanupAtEnd() { c.Cleanup(); }
  } cleanup{*controller};
  // Started from within the service's own control group, a systemd stop would end us too.
  if (auto st = CheckOutsideServiceCgroup("/proc/self/cgroup", kServiceName); !st.ok()) {
    logger.Printf("Failed to build service controller {}", st.error().message());
    return 1;
  }

  std::unique_ptr<ProcessHunter> hunter =
      NewProcessHunter(HunterDeps{&logger, &clock, &signaller, "/proc", ::getpid(), ::getppid()});
  BootstrapUpgrade upgrade(*controller, logger, *hunter, os, clock,
                           {paths.sourceBinary, paths.targetBinary});
  auto found = hunter->RunProcessSnapshot(0, {kServiceName});
  if (!found.ok()) {
    logger.Print("Failed to run process snapshot");
    return 1;
  }
  logger.Printf("Found {} matching processes", *found);

  if (auto st = RunServiceUpgrader(logger, upgrade, kStopAttempts, clock); !st.ok()) {
    logger.Printf("Upgrade failed {}", st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

int RunTool() {
  // A session of our own: the service's stop must not reach us through our process group.
  (void)::setsid();
  // Blocked and taken by the signal task; a disposition of "ignore" inherited from whoever
  // started us (a shell's background job ignores interrupts) would drop them before that.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) std::signal(sig, SIG_DFL);
  const sigset_t routed = RoutedSignals();
  pthread_sigmask(SIG_BLOCK, &routed, nullptr);

  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    std::printf("Failed to obtain source directory for binary %s", ErrnoText(errno).c_str());
    std::fflush(stdout);
    return 1;
  }
  const UpgradePaths paths = PathsFromWorkingDir(cwd);

  // Owner-only, like every log of the agent; never through a planted link.
  int logFd =
      ::open(paths.logFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (logFd < 0 || ::fchmod(logFd, 0600) != 0) {
    std::fprintf(stderr, "Unable to create log file open %s: %s\n", paths.logFile.c_str(),
                 ErrnoText(errno).c_str());
    return 1;
  }
  auto logger = std::make_shared<LineLogger>(std::vector<std::shared_ptr<common::log::Writer>>{
      std::make_shared<FdWriter>(logFd), std::make_shared<FdWriter>(STDOUT_FILENO)});
  StartSignalTask(logger);
  // The log file stays open until the process ends: every line is written through at once, and
  // the signal task may still write a line while we exit.
  return Upgrade(*logger, paths);
}

}  // namespace skelmer
