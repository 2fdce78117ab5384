#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "brantle/profiler/proc_table.h"
#include "common/error.h"
#include "common/layout/broker_paths.h"

namespace brantle::runner {

// The processes of the script that is running, kept in a file of the broker's own so that a
// broker killed in the middle of a script can end them when it starts again. Each line is a
// process ID and its start time ("<pid> <start ticks>"): a recorded ID whose process now started
// at another time belongs to someone else and is left alone.
inline constexpr char kRunLedgerName[] = "script_processes";

class RunLedger final {
 public:
  // An empty path keeps no ledger.
  explicit RunLedger(std::string path) : path_(std::move(path)) {}

  // Replaces the file with `processes`: an owner-only temporary file, flushed to disk, renamed.
  common::Status Record(const std::vector<profiler::ProcEntry>& processes) const;
  // Removes the file: the run's processes are gone or are no longer the run's.
  void Clear() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The ledger in the broker's common folder; "" when that folder is unknown.
std::string RunLedgerPath(const common::layout::BrokerPaths& paths);

// "<pid> <start ticks>" lines of `text`; malformed lines are skipped.
std::vector<profiler::ProcEntry> ParseLedger(const std::string& text);

// The processes in `all` that a ledger names (same ID, same start time), with their descendants.
std::vector<profiler::ProcEntry> LeftoverProcesses(const std::vector<profiler::ProcEntry>& all,
                                                   const std::vector<profiler::ProcEntry>& ledger);

// At start, before anything runs: kills what the ledger at `path` names and their descendants
// until none is left alive or `limit` passes, then removes the ledger. Returns how many processes
// were found alive.
int EndLeftoverRun(const std::string& path, std::chrono::milliseconds limit);

}  // namespace brantle::runner
