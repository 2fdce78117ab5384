#include "skelmer/base/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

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

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

void CleanSignals(posix_spawnattr_t* attr) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  // Every signal back to its default: the tool blocks some and may have inherited ignored ones.
  posix_spawnattr_setsigdefault(attr, &all);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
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
  SpawnSetup setup;
  CleanSignals(&setup.attr);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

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

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argp[0], &setup.actions, &setup.attr, argp.data(), envp.data());
  if (rc != 0) {
    outcome.error = Error(fmt::format("fork/exec {}: {}", argv[0], std::strerror(rc)));
    return outcome;
  }
  bool timedOut = false;
  const int status = WaitWithDeadline(pid, deadline_, &timedOut);
  if (captureOutput) outcome.output = ReadBounded(out.get());
  if (timedOut) {
    outcome.error = Error(fmt::format("{} did not finish within {} ms", argv[0], deadline_.count()));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.error = Error(ExitText(status));
  }
  return outcome;
}

}  // namespace skelmer
