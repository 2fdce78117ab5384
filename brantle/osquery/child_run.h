#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"

namespace brantle::osquery {

// What a finished child left behind.
struct ChildOutcome {
  std::string stdoutText;
  std::string stderrText;
  // Empty when the child exited with status 0; else "exit status N" or "signal: <name>".
  std::string waitError;
  int64_t peakRssKiB = 0;
  // Output went past the cap; the child was killed and the texts end at the cap.
  bool outputCapped = false;
  // The stop token fired; the child was killed.
  bool stopped = false;
};

// Runs a program to its end, capturing both output streams. Any thread.
class ChildRunner {
 public:
  virtual ~ChildRunner() = default;
  // Fails only when the program could not be started ("fork/exec <path>: <reason>").
  virtual common::Result<ChildOutcome> Run(const std::string& path,
                                           const std::vector<std::string>& args,
                                           std::size_t outputCap, std::stop_token stop) = 0;
};

// The production runner: the child starts clean (runner::SpawnClean) and is killed (SIGKILL) when
// `stop` fires or its output passes the cap. Peak RSS comes from wait4's rusage.
class PosixChildRunner final : public ChildRunner {
 public:
  common::Result<ChildOutcome> Run(const std::string& path, const std::vector<std::string>& args,
                                   std::size_t outputCap, std::stop_token stop) override;
};

}  // namespace brantle::osquery
