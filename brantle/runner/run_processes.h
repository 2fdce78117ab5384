#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "brantle/profiler/proc_table.h"

namespace brantle::runner {

// Makes this process a child subreaper, so that a script's orphans (double forks, `setsid`,
// `timeout`, job-control groups) come back to it instead of to init and can still be found as the
// run's processes. Idempotent; false when the kernel refused.
bool BecomeSubreaper();

// Now, in the unit of a process's start time in /proc (clock ticks after boot).
uint64_t BootTicksNow();

// The processes of a run in `all`: `shell` and its descendants (when `shell` is not 0), and every
// child of `self` that started at or after `since` (an orphan of the run that came back to the
// subreaper) with its descendants. `self` is never among them.
std::vector<profiler::ProcEntry> RunProcesses(const std::vector<profiler::ProcEntry>& all,
                                              pid_t self, pid_t shell, uint64_t since);

// Kills every process of the run until none is left alive or `limit` passes, reaping those that
// came back to this process; the shell itself is left for its owner to reap. True when none is
// left.
bool KillRunProcesses(pid_t shell, uint64_t since, std::chrono::milliseconds limit);

// Reaps the zombies among this process's children apart from `keep`: orphans of runs that ended on
// their own and exited later. Only for the thread that owns every child of the broker while it
// runs (executors run one at a time).
void ReapOrphans(pid_t keep);

}  // namespace brantle::runner
