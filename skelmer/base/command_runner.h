#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace skelmer {

// What a finished command left: its standard output and, when it did not exit with status 0 (or
// could not be started, or ran past its deadline), an error such as "exit status 3", followed by
// the start of what the command wrote to standard error, if anything.
struct CommandOutcome {
  std::string output;
  std::optional<common::Error> error;
};

// Runs the init system's commands. argv[0] is the path to run; nothing is looked up through PATH.
// Called from the upgrade's one thread.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv to its end. With `captureOutput` false, standard output is discarded.
  virtual CommandOutcome Run(const std::vector<std::string>& argv, bool captureOutput) = 0;
};

// Children start clean: empty signal mask, every disposition at its default, standard input from
// /dev/null, no other descriptors. No child shares the tool's own streams: standard output goes to
// a capture file (or /dev/null), standard error to one of its own, so that a launcher that went
// away (a broken pipe) cannot kill a start command, and a daemon left running holds none of our
// streams open. Each capture file holds at most kMaxOutput bytes. The environment is the tool's
// with "LANG=C" and "LANGUAGE=en" in place of any earlier values, so messages come out in English.
// A child still running at the deadline is killed.
class RealCommandRunner final : public CommandRunner {
 public:
  static constexpr std::size_t kMaxOutput = 64 * 1024;

  explicit RealCommandRunner(std::chrono::milliseconds deadline = std::chrono::seconds(120))
      : deadline_(deadline) {}
  CommandOutcome Run(const std::vector<std::string>& argv, bool captureOutput) override;

 private:
  std::chrono::milliseconds deadline_;
};

// The environment for a child: `env` without LANG and LANGUAGE entries, then "LANG=C" and
// "LANGUAGE=en". (execve hands a program the first of duplicate entries, so appending alone would
// not override.)
std::vector<std::string> LocaleEnvironment(const std::vector<std::string>& env);

// The text of a wait status, as "exit status N" or "signal: NAME".
std::string ExitText(int waitStatus);

}  // namespace skelmer
