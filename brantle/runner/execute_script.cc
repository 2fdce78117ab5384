#include "brantle/runner/execute_script.h"

#include <fcntl.h>
#include <linux/close_range.h>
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
#include <mutex>
#include <thread>

#include "brantle/runner/custom_level_writer.h"
#include "brantle/runner/disk_limit_writer.h"
#include "brantle/runner/shell.h"
#include "common/log/logger.h"

extern char** environ;

namespace brantle::runner {

using common::Error;
using common::Status;
namespace log = common::log;

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
// Larger pipes mean fewer wake-ups per megabyte of output; the kernel may grant less.
constexpr int kPipeBytes = 1024 * 1024;
// How long outputs are still read after the group was killed: enough for what is already in the
// pipes, short enough that a process outside the group cannot hold the run.
constexpr auto kDrainTime = std::chrono::milliseconds(500);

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

// The kernel's sigaction record: the C library refuses its own internal signals, which a child
// must get back at their defaults too.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecChild(const char* shell, char* const argv[], int out, int err, int report) {
  const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);
  const int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0 && devnull != 0) ::dup2(devnull, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // Everything above the three streams closes at exec (the report pipe too, which tells the
  // parent that exec succeeded).
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(shell, argv, environ);
  const int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// Starts `shell -c line` as the leader of a new process group with a clean signal state and only
// its three standard streams.
common::Result<pid_t> SpawnInOwnGroup(const std::string& shell, const std::string& line, int out,
                                      int err) {
  std::string arg0 = shell;
  std::string dashC = "-c";
  std::string arg2 = line;
  char* argv[] = {arg0.data(), dashC.data(), arg2.data(), nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Errno("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(shell.c_str(), argv, out, err, report[1]);
  const int forkErrno = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Errno("fork", forkErrno);
  }
  // Also here, so the group exists before anyone signals it.
  ::setpgid(pid, pid);
  int childErrno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Errno("fork/exec " + shell, childErrno);
  }
  return pid;
}

// The shell while it runs: the watcher may signal its group only until the leader is reaped.
struct Process {
  pid_t pid = 0;
  std::mutex mu;
  std::condition_variable_any cv;
  bool finished = false;
  bool reaped = false;
};

void DisposeProcessGroup(Process& p) {
  std::lock_guard lock(p.mu);
  if (p.reaped || p.pid <= 1) return;
  if (::kill(-p.pid, SIGKILL) != 0 && errno != ESRCH) {
    log::Logf("Failed to kill process group: {}\n", std::strerror(errno));
  }
}

// Waits for the run to finish or its context to end; on the latter kills the group and wakes the
// output copy.
void WatchProcess(Process& p, const ScriptRun& run, int wakeFd) {
  {
    std::unique_lock lock(p.mu);
    p.cv.wait(lock, run.ctx.token(), [&] { return p.finished; });
    if (p.finished) return;
  }
  if (run.timeExceeded.Take()) {
    log::Log("Script execution time exceeded");
  } else {
    log::Logf("Context cancelled: {}", ContextErrorText(run.ctx.Err()));
  }
  DisposeProcessGroup(p);
  const uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

// Copies both outputs through their writers until both end, or until the drain time after a
// wake-up. The first write failure is returned; its stream is closed so the writer sees EPIPE.
Status CopyOutputs(int& outFd, int& errFd, OutputChain& out, OutputChain& err, int wakeFd) {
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
    pollfd p[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {drainEnd ? -1 : wakeFd, POLLIN, 0}};
    if (::poll(p, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents != 0) drainEnd = std::chrono::steady_clock::now() + kDrainTime;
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
        if (failure) failure = st;
        CloseFd(*fds[i]);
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

  Status copyFailure = CopyOutputs(outPipe->read, errPipe->read, *out, *err, wakeFd);
  const int status = Reap(process, run);
  {
    std::lock_guard lock(process.mu);
    process.finished = true;
  }
  process.cv.notify_all();
  watcher.join();
  ::close(wakeFd);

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
