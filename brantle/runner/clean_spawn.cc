#include "brantle/runner/clean_spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fs/errno_text.h"
#include "common/settings.h"

extern char** environ;

namespace brantle::runner {
namespace {

common::Error Errno(const std::string& what, int err) {
  return common::Error(what + ": " + common::fs::ErrnoText(err));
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
[[noreturn]] void ExecChild(const char* path, char* const argv[], char* const envp[], int out,
                            int err, bool ownGroup, int report) {
  const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (ownGroup) ::setpgid(0, 0);
  const int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0 && devnull != 0) ::dup2(devnull, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // Everything above the three streams closes at exec (the report pipe too, which tells the
  // parent that exec succeeded).
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(path, argv, envp);
  const int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> ScrubbedEnvironment(char** env) {
  std::vector<std::string> out;
  const std::string secret = std::string(common::kArchivePasswordVariable) + "=";
  for (char** e = env; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, secret.c_str(), secret.size()) != 0) out.emplace_back(*e);
  }
  return out;
}

common::Result<pid_t> SpawnClean(const std::string& path, const std::vector<std::string>& argv,
                                 int out, int err, bool ownGroup) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = ScrubbedEnvironment(environ);
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Errno("pipe", errno);
  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(path.c_str(), argp.data(), envp.data(), out, err, ownGroup, report[1]);
  const int forkErrno = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Errno("fork", forkErrno);
  }
  // Also here, so the group exists before anyone signals it.
  if (ownGroup) ::setpgid(pid, pid);
  int childErrno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Errno("fork/exec " + path, childErrno);
  }
  return pid;
}

}  // namespace brantle::runner
