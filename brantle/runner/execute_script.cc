#include "brantle/runner/execute_script.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "brantle/runner/clean_spawn.h"
#include "brantle/runner/custom_level_writer.h"
#include "brantle/runner/disk_limit_writer.h"
#include "brantle/runner/run_processes.h"
#include "brantle/runner/shell.h"
#include "common/log/logger.h"

namespace brantle::runner {

using common::Error;
using common::Status;
namespace log = common::log;

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
// Larger pipes mean fewer wake-ups per megabyte of output; the kernel may grant less.
constexpr int kPipeBytes = 1024 * 1024;
// How long outputs are still read after the run was killed or the shell ended: enough for what is
// already in the pipes, short enough that a background process holding them cannot hold the run.
constexpr auto kDrainTime = std::chrono::milliseconds(500);
// How long the killing of a run's processes may take (a process in uninterruptible sleep dies
// late).
constexpr auto kKillTime = std::chrono::seconds(5);
// How often the run's processes are written to its ledger: what a broker killed meanwhile leaves
// unrecorded are the processes that left the run's tree in this last interval.
constexpr auto kLedgerInterval = std::chrono::seconds(1);

Error Errno(const std::string& what, int err = errno) {
  return Error(what + ": " + std::strerror(err));
}

// One output: file, then the budget, then the compressor.
struct OutputChain {
  std::unique_ptr<FdWriter> file;
  std::unique_ptr<DiskLimitWriter> limit;
  std::unique_ptr<CustomLevelWriter> z;
};

common::Result<OutputChain> OpenOutput(const std::string& path, TempFolderStat& stat) {
  OutputChain chain;
  auto file = CreateFile(path);
  if (!file) {
    log::Logf("Failed to create file: {} \n", file.error().message());
    return file.error();
  }
  chain.file = std::move(*file);
  chain.limit = std::make_unique<DiskLimitWriter>(*chain.file, stat);
  auto z = NewCustomLevelWriter(*chain.limit, 1);
  if (!z) {
    log::Logf("Failed to create level writer: {} \n", z.error().message());
    return z.error();
  }
  chain.z = std::move(*z);
  return chain;
}

// Closes the compressor, then the file; true when the output stayed empty.
bool CloseOutput(OutputChain& chain) {
  bool empty = true;
  if (chain.z) {
    if (auto st = chain.z->Close(); !st)
      log::Logf("Failed to close writer: {} \n", st.error().message());
    empty = chain.z->IsFileEmpty();
  }
  if (chain.file) {
    if (auto st = chain.file->Close(); !st)
      log::Logf("Failed to close file: {} \n", st.error().message());
  }
  return empty;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

common::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errno("pipe");
  (void)::fcntl(fds[0], F_SETPIPE_SZ, kPipeBytes);
  return Pipe{fds[0], fds[1]};
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts `shell -c line` as the leader of a new process group.
common::Result<pid_t> SpawnInOwnGroup(const std::string& shell, const std::string& line, int out,
                                      int err) {
  return SpawnClean(shell, {shell, "-c", line}, out, err, true);
}

// The shell while it runs: the watcher may signal its group only until the leader is reaped.
struct Process {
  pid_t pid = 0;
  std::mutex mu;
  std::condition_variable_any cv;
  bool finished = false;
  bool reaped = false;
  // What the ledger holds: written by the spawning thread before the watcher starts, then by the
  // watcher alone.
  std::vector<std::pair<pid_t, uint64_t>> recorded;
};

// Kills the shell's group at once, then every other process of the run: those that left the
// group or its session, and the orphans that came back to the broker.
void DisposeProcessGroup(Process& p, const RunContext& ctx) {
  std::lock_guard lock(p.mu);
  const bool shellAlive = !p.reaped && p.pid > 1;
  if (shellAlive && ::kill(-p.pid, SIGKILL) != 0 && errno != ESRCH) {
    log::Logf("Failed to kill process group: {}\n", std::strerror(errno));
  }
  if (!KillRunProcesses(shellAlive ? p.pid : 0, ctx.startTicks(), kKillTime)) {
    log::Log("Failed to kill every process of the script in time");
  }
}

// Writes the run's processes as they are now to its ledger, unless they are those written last.
void RecordRunProcesses(Process& p, const ScriptRun& run) {
  if (run.ledger == nullptr) return;
  pid_t shell = 0;
  {
    std::lock_guard lock(p.mu);
    if (!p.reaped) shell = p.pid;
  }
  const auto processes =
      RunProcesses(profiler::ListProcesses(), ::getpid(), shell, run.ctx.startTicks());
  std::vector<std::pair<pid_t, uint64_t>> ids;
  for (const auto& e : processes) ids.emplace_back(e.pid, e.startTicks);
  if (ids == p.recorded) return;
  p.recorded = std::move(ids);
  if (auto st = run.ledger->Record(processes); !st) {
    log::Logf("Failed to record the script's processes: {}", st.error().message());
  }
}

// Waits for the run to finish or its context to end, keeping the ledger up to date meanwhile; on
// the context's end kills the group and wakes the output copy.
void WatchProcess(Process& p, const ScriptRun& run, int wakeFd) {
  for (;;) {
    {
      std::unique_lock lock(p.mu);
      p.cv.wait_for(lock, run.ctx.token(), kLedgerInterval, [&] { return p.finished; });
      if (p.finished) return;
      if (run.ctx.token().stop_requested()) break;
    }
    RecordRunProcesses(p, run);
  }
  if (run.timeExceeded.Take()) {
    log::Log("Script execution time exceeded");
  } else {
    log::Logf("Context cancelled: {}", ContextErrorText(run.ctx.Err()));
  }
  DisposeProcessGroup(p, run.ctx);
  const uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

// Copies both outputs through their writers until both end, or until the drain time after a
// wake-up, after the shell ended (`exitFd`, a pidfd, or -1 when there is none) or after the first
// write failure. The first failure is returned; its stream is closed so the writer sees EPIPE, and
// `onFailure` runs at once: a refused write means the disk budget is spent, and a process that
// does not write (or writes to the other stream) must not keep the run going.
Status CopyOutputs(int& outFd, int& errFd, OutputChain& out, OutputChain& err, int wakeFd,
                   int exitFd, const std::function<void()>& onFailure) {
  Status failure;
  std::string buf(kReadChunk, '\0');
  std::optional<std::chrono::steady_clock::time_point> drainEnd;
  int* fds[2] = {&outFd, &errFd};
  ByteWriter* sinks[2] = {out.z.get(), err.z.get()};
  while (outFd >= 0 || errFd >= 0) {
    int timeout = -1;
    if (drainEnd) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *drainEnd - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    pollfd p[4] = {{outFd, POLLIN, 0},
                   {errFd, POLLIN, 0},
                   {drainEnd ? -1 : wakeFd, POLLIN, 0},
                   {drainEnd ? -1 : exitFd, POLLIN, 0}};
    if (::poll(p, 4, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents != 0 || p[3].revents != 0) {
      drainEnd = std::chrono::steady_clock::now() + kDrainTime;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = ::read(*fds[i], buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        CloseFd(*fds[i]);
        continue;
      }
      if (auto st = sinks[i]->Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
          !st) {
        CloseFd(*fds[i]);
        if (failure) {
          failure = st;
          onFailure();
          drainEnd = std::chrono::steady_clock::now() + kDrainTime;
        }
      }
    }
  }
  CloseFd(outFd);
  CloseFd(errFd);
  return failure;
}

// Waits until the shell has ended, marks it reaped (so nothing signals its pid again), drops it
// from the profilers, then collects its status.
int Reap(Process& p, const ScriptRun& run) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  {
    std::lock_guard lock(p.mu);
    p.reaped = true;
  }
  if (run.profilers != nullptr) {
    for (const char* name : {"cpu", "mem"}) {
      auto it = run.profilers->find(name);
      if (it != run.profilers->end()) it->second->Configure(profiler::ProcessHandle{});
    }
  }
  int status = 0;
  while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

ScriptOutcome ExecuteScript(const ScriptRun& run) {
  static const bool subreaper = [] {
    const bool ok = BecomeSubreaper();
    if (!ok) log::Log("Could not become a child subreaper: orphans of scripts may escape");
    return ok;
  }();
  (void)subreaper;
  ScriptOutcome outcome;
  const std::string shell = GetShell(run.requiredShell);

  auto out = OpenOutput(run.stdoutPath, run.tempStat);
  if (!out) return {1, false, false, false, out.error()};
  auto err = OpenOutput(run.stderrPath, run.tempStat);
  if (!err) {
    CloseOutput(*out);
    return {1, false, true, false, err.error()};
  }

  // Set-up failures (no pipe, no shell) are not a completed run.
  const auto setupFailed = [&](Error e) {
    outcome = {1, false, false, false, std::move(e)};
    outcome.deleteStderr = CloseOutput(*err);
    outcome.deleteStdout = CloseOutput(*out);
    return outcome;
  };
  if (run.commandLine.find('\0') != std::string::npos) {
    return setupFailed(Error("the command line holds a NUL byte"));
  }
  auto outPipe = MakePipe();
  if (!outPipe) return setupFailed(outPipe.error());
  auto errPipe = MakePipe();
  if (!errPipe) {
    CloseFd(outPipe->read);
    CloseFd(outPipe->write);
    return setupFailed(errPipe.error());
  }
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto pid = SpawnInOwnGroup(shell, run.commandLine, outPipe->write, errPipe->write);
  CloseFd(outPipe->write);
  CloseFd(errPipe->write);
  if (!pid || wakeFd < 0) {
    CloseFd(outPipe->read);
    CloseFd(errPipe->read);
    if (wakeFd >= 0) ::close(wakeFd);
    if (pid) {  // no wake-up channel: end the shell we just started
      ::kill(-*pid, SIGKILL);
      int status = 0;
      ::waitpid(*pid, &status, 0);
    }
    return setupFailed(pid ? Errno("eventfd") : pid.error());
  }

  Process process;
  process.pid = *pid;
  RecordRunProcesses(process, run);
  run.wg.Add(1);
  std::thread watcher([&process, &run, wakeFd] {
    WatchProcess(process, run, wakeFd);
    run.wg.Done();
  });
  if (run.profilers != nullptr) {
    for (const char* name : {"cpu", "mem"}) {
      auto it = run.profilers->find(name);
      if (it != run.profilers->end()) it->second->Configure(profiler::ProcessHandle{*pid});
    }
  }

  const int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  const auto endRun = [&process, &run] {
    log::Log("Script output refused: ending the run");
    DisposeProcessGroup(process, run.ctx);
  };
  Status copyFailure =
      CopyOutputs(outPipe->read, errPipe->read, *out, *err, wakeFd, exitFd, endRun);
  if (exitFd >= 0) ::close(exitFd);
  const int status = Reap(process, run);
  {
    std::lock_guard lock(process.mu);
    process.finished = true;
  }
  process.cv.notify_all();
  watcher.join();
  ::close(wakeFd);
  ReapOrphans(0);
  if (run.ledger != nullptr) run.ledger->Clear();

  if (WIFEXITED(status)) {
    outcome.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.exitCode = -1;
  }
  if (outcome.exitCode == 0 && !copyFailure) outcome.error = copyFailure;
  if (run.ctx.Done()) {
    outcome.exitCode = 1;
    outcome.completed = false;
  } else {
    outcome.completed = true;
  }
  outcome.deleteStderr = CloseOutput(*err);
  outcome.deleteStdout = CloseOutput(*out);
  return outcome;
}

}  // namespace brantle::runner
