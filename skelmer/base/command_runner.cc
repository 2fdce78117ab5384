#include "skelmer/base/command_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

extern char** environ;

namespace skelmer {
namespace {

using common::Error;

// Owns a file descriptor.
class Fd final {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The kernel's own sigaction record: glibc's wrapper refuses the signals it reserves for itself,
// and a child must start with those at their default too.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// In the forked child: only async-signal-safe calls. Never returns.
[[noreturn]] void ExecChild(char* const* argv, char* const* envp, int out, int errPipe) {
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(dfl.mask));
  }
  std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(none));
  int in = ::open("/dev/null", O_RDONLY);
  if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0) {
    int err = errno;
    (void)!::write(errPipe, &err, sizeof err);
    ::_exit(127);
  }
  // Everything above the three standard streams closes, except the pipe that reports a failed
  // exec (close-on-exec).
  for (int fd = 3; fd < errPipe; ++fd) ::close(fd);
  ::syscall(SYS_close_range, errPipe + 1, ~0U, 0);
  ::execve(argv[0], argv, envp);
  int err = errno;
  (void)!::write(errPipe, &err, sizeof err);
  ::_exit(127);
}

std::string ReadBounded(int fd) {
  std::string out;
  if (::lseek(fd, 0, SEEK_SET) != 0) return out;
  char buf[8192];
  while (out.size() < RealCommandRunner::kMaxOutput) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > RealCommandRunner::kMaxOutput) out.resize(RealCommandRunner::kMaxOutput);
  return out;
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
  // Output goes to an anonymous file rather than a pipe: a daemon that the command leaves behind
  // may keep its standard output open, and must not keep us waiting for the end of a pipe.
  Fd out(captureOutput ? ::memfd_create("skelmer-output", MFD_CLOEXEC)
                       : ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (out.get() < 0) {
    outcome.error = Error(fmt::format("output file: {}", std::strerror(errno)));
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
  if (pid == 0) ExecChild(argp.data(), envp.data(), out.get(), errPipe[1]);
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
  if (captureOutput) outcome.output = ReadBounded(out.get());
  if (timedOut) {
    outcome.error =
        Error(fmt::format("{} did not finish within {} ms", argv[0], deadline_.count()));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.error = Error(ExitText(status));
  }
  return outcome;
}

}  // namespace skelmer
