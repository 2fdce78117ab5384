#pragma once

#include <string>
#include <vector>

#include "brantle/profiler/profiler.h"
#include "brantle/runner/run_context.h"
#include "brantle/runner/run_ledger.h"
#include "brantle/runner/temp_folder_stat.h"
#include "brantle/runtime/wait_group.h"
#include "common/error.h"

namespace brantle::runner {

struct ScriptRun {
  RunContext& ctx;
  TimeExceeded& timeExceeded;
  WaitGroup& wg;
  std::string commandLine;
  std::vector<std::string> requiredShell;
  std::string stdoutPath;
  std::string stderrPath;
  profiler::Profilers* profilers = nullptr;  // may be absent
  TempFolderStat& tempStat;
  const RunLedger* ledger = nullptr;  // where the run's processes are kept while it runs
};

struct ScriptOutcome {
  int exitCode = 0;
  bool completed = false;
  bool deleteStdout = false;  // nothing was ever written to it
  bool deleteStderr = false;
  common::Status error;
};

// Runs `commandLine` with the shell from `requiredShell` as `shell -c <line>` in a process group
// of its own, streaming both outputs zlib-compressed (level 1) through the disk budget into the two
// files. When the run context ends (timeout, expiry, shutdown) every process of the run is killed:
// the shell's group, descendants that left it, and orphans that came back to the broker (a child
// subreaper) since the run context began. Outputs are drained briefly after the kill or after the
// shell ends, so a background process holding the pipes cannot hold the run open. The child
// starts clean (see SpawnClean). While it runs, its processes are written to `ledger` (at start,
// then every second) and the ledger is removed when the run is over. Blocks the calling thread for
// the run; a watcher thread (counted in `wg`) ends with it.
ScriptOutcome ExecuteScript(const ScriptRun& run);

}  // namespace brantle::runner
