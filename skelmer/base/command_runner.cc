#include "skelmer/base/command_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include "common/fs/unique_fd.h"
#include "common/log/log_excerpt.h"
#include "common/log/log_value.h"

extern char** environ;

namespace skelmer {
namespace {

using common::Error;
using Fd = common::fs::UniqueFd;

// How much of a failed command's standard error its error text carries.
constexpr std::size_t kErrorExcerptBytes = 512;

// The kernel's own sigaction record: glibc's wrapper refuses the signals it reserves for itself,
// and a child must start with those at their default too.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// In the forked child: only async-signal-safe calls. Never returns.
[[noreturn]] void ExecChild(char* const* argv, char* const* envp, int out, int err, int errPipe) {
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(dfl.mask));
  }
  std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(none));
  int in = ::open("/dev/null", O_RDONLY);
  if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
      ::dup2(err, STDERR_FILENO) < 0) {
    int e = errno;
    (void)!::write(errPipe, &e, sizeof e);
    ::_exit(127);
  }
  // Everything above the three standard streams closes, except the pipe that reports a failed
  // exec (close-on-exec).
  for (int fd = 3; fd < errPipe; ++fd) ::close(fd);
  ::syscall(SYS_close_range, errPipe + 1, ~0U, 0);
  ::execve(argv[0], argv, envp);
  int e = errno;
  (void)!::write(errPipe, &e, sizeof e);
  ::_exit(127);
}

// An anonymous file of a fixed size that a child writes one of its output streams into. Not a
// pipe: a daemon that the command leaves behind may keep the stream open, and must neither keep us
// waiting for the pipe's end nor die of a broken pipe once we are gone. Sealed at its size, so
// that writes past kMaxOutput fail instead of growing it, however long the writer lives.
common::Result<Fd> BoundedCaptureFile(const char* name) {
  Fd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0 ||
      ::ftruncate(fd.get(), static_cast<off_t>(RealCommandRunner::kMaxOutput)) != 0 ||
      ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return Error(fmt::format("output file: {}", std::strerror(errno)));
  }
  return fd;
}

// Where a child's standard output goes: captured, or discarded.
common::Result<Fd> StdoutFile(bool capture) {
  if (capture) return BoundedCaptureFile("skelmer-stdout");
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null.get() < 0) return Error(fmt::format("/dev/null: {}", std::strerror(errno)));
  return null;
}

// What the child wrote: the file offset it shares with us tells how far it got.
std::string ReadCaptured(int fd) {
  const off_t written = ::lseek(fd, 0, SEEK_CUR);
  if (written <= 0) return "";
  std::string out(std::min(static_cast<std::size_t>(written), RealCommandRunner::kMaxOutput), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// The error of a failed command, with the start of what it wrote to standard error.
Error CommandError(std::string text, std::string_view errorOutput) {
  while (!errorOutput.empty() && (errorOutput.back() == '\n' || errorOutput.back() == '\r')) {
    errorOutput.remove_suffix(1);
  }
  if (!errorOutput.empty()) {
    text += ": " + common::log::LogValue(common::log::Excerpt(errorOutput, kErrorExcerptBytes));
  }
  return Error(std::move(text));
}

// Waits for `pid` until the deadline; kills it then. Returns the wait status.
int WaitWithDeadline(pid_t pid, std::chrono::milliseconds deadline, bool* timedOut) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return status;
    if (std::chrono::steady_clock::now() >= end) {
      *timedOut = true;
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::vector<std::string> LocaleEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size() + 2);
  for (const auto& kv : env) {
    if (kv.starts_with("LANG=") || kv.starts_with("LANGUAGE=")) continue;
    out.push_back(kv);
  }
  out.push_back("LANG=C");
  out.push_back("LANGUAGE=en");
  return out;
}

std::string ExitText(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) {
    const char* d = sigdescr_np(WTERMSIG(waitStatus));
    std::string name = d != nullptr ? d : std::to_string(WTERMSIG(waitStatus));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("exit status {}", WEXITSTATUS(waitStatus));
}

CommandOutcome RealCommandRunner::Run(const std::vector<std::string>& argv, bool captureOutput) {
  CommandOutcome outcome;
  if (argv.empty()) {
    outcome.error = Error("no command given");
    return outcome;
  }
  auto out = StdoutFile(captureOutput);
  if (!out.ok()) {
    outcome.error = out.error();
    return outcome;
  }
  auto err = BoundedCaptureFile("skelmer-stderr");
  if (!err.ok()) {
    outcome.error = err.error();
    return outcome;
  }
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  envStrings = LocaleEnvironment(envStrings);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    outcome.error = Error(fmt::format("pipe: {}", std::strerror(errno)));
    return outcome;
  }
  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(argp.data(), envp.data(), out->get(), err->get(), errPipe[1]);
  ::close(errPipe[1]);
  Fd errRead(errPipe[0]);
  if (pid < 0) {
    outcome.error = Error(fmt::format("fork: {}", std::strerror(errno)));
    return outcome;
  }
  int execErr = 0;
  ssize_t n;
  while ((n = ::read(errRead.get(), &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  if (n == sizeof execErr) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.error = Error(fmt::format("fork/exec {}: {}", argv[0], std::strerror(execErr)));
    return outcome;
  }
  bool timedOut = false;
  const int status = WaitWithDeadline(pid, deadline_, &timedOut);
  if (captureOutput) outcome.output = ReadCaptured(out->get());
  const std::string errorOutput = ReadCaptured(err->get());
  if (timedOut) {
    outcome.error = CommandError(
        fmt::format("{} did not finish within {} ms", argv[0], deadline_.count()), errorOutput);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.error = CommandError(ExitText(status), errorOutput);
  }
  return outcome;
}

}  // namespace skelmer
