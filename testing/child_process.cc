/*
 * Starts a test program with fork and execve, sending its standard output and error to numbered
 * files and its standard input from /dev/null. The test can then poll, signal, reap and read the
 * program. The constructor builds every argument and environment string before forking, so the
 * child only makes system calls. Wait caches the first reaped status in status_, and Running and
 * the destructor consult that cache, so the child is reaped once.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

namespace {
std::atomic<int> counter{0};
}

ChildProcess::ChildProcess(Options o) {
  // A counter shared by all instances keeps file names unique within the process: two runs of the
  // same program get, for example, prog.0.stdout and prog.1.stdout.
  const int n = counter++;
  std::filesystem::create_directories(o.outputDir);
  const std::string name = std::filesystem::path(o.argv.at(0)).filename().string();
  stdoutPath_ = o.outputDir / (name + "." + std::to_string(n) + ".stdout");
  stderrPath_ = o.outputDir / (name + "." + std::to_string(n) + ".stderr");

  // The parent's variables go in first and Options::env entries then override any with the same
  // name. Entries without '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // These pointers refer into envStrings and o.argv, which must stay alive until execve; both
  // belong to this frame.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : o.argv) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int out = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    // Exit code 126 marks a setup failure in the child, as distinct from 127, which means execve
    // itself failed.
    if (out < 0 || err < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    // This line is reached only when execve fails. execve takes argv[0] as a path and does no PATH
    // search.
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (!status_.has_value() && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void ChildProcess::Signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its own code, and death by a signal gives 128 plus the signal number,
      // so SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A zero limit still tries waitpid once before checking the deadline, so a child that has ended is
// reaped and cached.
bool ChildProcess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::string ReadFileOrEmpty(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ChildProcess::Stdout() const { return ReadFileOrEmpty(stdoutPath_); }
std::string ChildProcess::Stderr() const { return ReadFileOrEmpty(stderrPath_); }

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::filesystem::path BuiltProgram(const std::string& relative) {
  const char* dir = std::getenv("AGENT_BINARY_DIR");
  return std::filesystem::path(dir != nullptr ? dir : ".") / relative;
}

}  // namespace testing_support
