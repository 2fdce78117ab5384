/*
 * Finds and ends the processes of the running script. BecomeSubreaper makes orphans come back to
 * this process, and BootTicksNow gives a start-time bound in the unit that process listings use.
 * RunProcesses picks, from a listing, the shell's tree plus this process's children started at or
 * after that bound, with their trees. KillRunProcesses repeats listing and SIGKILL until none is
 * alive, and ReapOrphans collects the zombie children left behind.
 */
#include "brantle/runner/run_processes.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace brantle::runner {

using profiler::ProcEntry;

bool BecomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

uint64_t BootTicksNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  const auto ticks = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  // Example: with 100 ticks per second, 12.345 s after boot gives 12*100 +
  // 345000000*100/1000000000 = 1200 + 34 = 1234 ticks; nanoseconds are multiplied before dividing
  // so the fraction is not lost.
  return static_cast<uint64_t>(ts.tv_sec) * ticks +
         static_cast<uint64_t>(ts.tv_nsec) * ticks / 1'000'000'000u;
}

std::vector<ProcEntry> RunProcesses(const std::vector<ProcEntry>& all, pid_t self, pid_t shell,
                                    uint64_t since) {
  std::vector<pid_t> roots;
  if (shell > 1) roots.push_back(shell);
  for (const auto& e : all) {
    // Leaving the shell out here keeps it from being a root twice; `since` keeps older children of
    // this process out of the run.
    if (e.ppid == self && e.pid != shell && e.startTicks >= since) roots.push_back(e.pid);
  }
  std::set<pid_t> members;
  for (pid_t root : roots) {
    for (pid_t pid : profiler::TreeOf(all, root)) members.insert(pid);
  }
  std::vector<ProcEntry> out;
  for (const auto& e : all) {
    // The tree of a pid that is not listed is the pid alone; only listed processes count.
    if (members.count(e.pid) != 0 && e.pid != self) out.push_back(e);
  }
  return out;
}

bool KillRunProcesses(pid_t shell, uint64_t since, std::chrono::milliseconds limit) {
  const pid_t self = ::getpid();
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int alive = 0;
    for (const auto& e : RunProcesses(profiler::ListProcesses(), self, shell, since)) {
      // Live processes are killed. A zombie child other than the shell is reaped so it leaves
      // later listings, and the shell is left for its owner's wait.
      if (e.state != 'Z') {
        ::kill(e.pid, SIGKILL);
        ++alive;
      } else if (e.ppid == self && e.pid != shell) {
        ::waitpid(e.pid, nullptr, WNOHANG);
      }
    }
    // A process that forked between the listing and its kill leaves a child for the next pass.
    if (alive == 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ReapOrphans(pid_t keep) {
  const pid_t self = ::getpid();
  for (const auto& e : profiler::ListProcesses()) {
    if (e.ppid == self && e.state == 'Z' && e.pid != keep) {
      ::waitpid(e.pid, nullptr, WNOHANG);
    }
  }
}

}  // namespace brantle::runner
