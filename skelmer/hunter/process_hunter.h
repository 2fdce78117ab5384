#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "skelmer/base/logger.h"
#include "skelmer/base/signaller.h"

namespace skelmer {

// One process of a snapshot. The start time tells the process from a later one with its PID.
struct process {
  pid_t ProcessID = 0;
  pid_t ParentPID = 0;
  std::string ImageName;
  std::uint64_t startTime = 0;
};

// "{ProcessID:N ParentPID:N ImageName:NAME}", as log lines print an entry.
std::string FormatProcess(const process& p);

// Finds the agent's processes while the service runs, and after the stop ends whatever of them
// still lives. Called from one thread.
class ProcessHunter {
 public:
  virtual ~ProcessHunter() = default;
  // Interrupts each process of the snapshot once a second, terminates it after 28 tries and kills
  // it after 29; gives up after 30. Never fails.
  virtual common::Status KillProcessSnapshot() = 0;
  // Replaces the snapshot: `depth` ancestors of the tool, the processes that run one of
  // `imageNames`, and the direct children of those. Returns the number of entries.
  virtual common::Result<int> RunProcessSnapshot(int depth,
                                                 const std::vector<std::string>& imageNames) = 0;
};

struct HunterDeps {
  Logger* logger = nullptr;
  common::Clock* clock = nullptr;
  Signaller* signaller = nullptr;
  std::string procRoot = "/proc";
  pid_t selfPid = 0;
  pid_t parentPid = 0;
};

std::unique_ptr<ProcessHunter> NewProcessHunter(HunterDeps deps);

}  // namespace skelmer
