#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A program started for a test, its output captured to files. Killed when destroyed.
class ChildProcess final {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::filesystem::path cwd;             // empty: inherit
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
    std::filesystem::path outputDir;       // stdout/stderr files go here
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status (or 128 + signal); nullopt if it has not ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stdoutPath_;
  std::filesystem::path stderrPath_;
};

// Polls `condition` every 20 ms until it holds or `limit` passes. End-to-end tests only.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

std::string ReadFileOrEmpty(const std::filesystem::path& p);

// Where the build put a program (CMake passes the folder as AGENT_BINARY_DIR).
std::filesystem::path BuiltProgram(const std::string& relative);

}  // namespace testing_support
