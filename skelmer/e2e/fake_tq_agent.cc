// A stand-in for the agent service in end-to-end tests: it daemonises, writes its PID to the
// service's lock file and runs until SIGTERM. What else it does is read from a trailer that the
// tests append to a copy of this program ("\nFAKE_AGENT_MODE=<mode>\n" as its last bytes), so that
// the old and the new binary of an upgrade differ in bytes and in behaviour:
//   steady  runs until SIGTERM (the default);
//   linger  also forks a child that ignores SIGTERM and so outlives the service's stop;
//   crash   ends two seconds after start, leaving its lock file behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr const char* kLockFile = "/var/run/com.orvane.tq_agent.pid";
constexpr const char* kChildFile = "/run/tq_agent.child.pid";

std::string Mode() {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  self.seekg(0, std::ios::end);
  const auto size = static_cast<long>(self.tellg());
  const long tail = size < 128 ? size : 128;
  self.seekg(size - tail);
  std::string text(static_cast<std::size_t>(tail), '\0');
  self.read(text.data(), tail);
  const std::string key = "\nFAKE_AGENT_MODE=";
  const auto at = text.rfind(key);
  if (at == std::string::npos) return "steady";
  std::string mode = text.substr(at + key.size());
  while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\0')) mode.pop_back();
  return mode;
}

void WriteNumber(const char* path, long n) {
  std::string text = std::to_string(n) + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::_Exit(3);
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
  ::close(fd);
}

void OnTerm(int) {
  ::unlink(kLockFile);
  ::_exit(0);
}

void Detach() {
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  if (null > 2) ::close(null);
}

}  // namespace

int main() {
  const std::string mode = Mode();
  int ready[2];
  if (::pipe(ready) != 0) return 2;
  const pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid > 0) {
    // The start command returns once the service has written its lock file.
    ::close(ready[1]);
    char c;
    return ::read(ready[0], &c, 1) == 1 ? 0 : 1;
  }
  ::close(ready[0]);
  ::setsid();
  Detach();
  std::signal(SIGTERM, OnTerm);
  if (mode == "linger") {
    const pid_t child = ::fork();
    if (child == 0) {
      std::signal(SIGTERM, SIG_IGN);
      for (;;) ::pause();
    }
    WriteNumber(kChildFile, child);
  }
  WriteNumber(kLockFile, ::getpid());
  (void)!::write(ready[1], "r", 1);
  ::close(ready[1]);
  if (mode == "crash") {
    ::sleep(2);
    return 1;
  }
  for (;;) ::pause();
}
