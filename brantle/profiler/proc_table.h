#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "common/error.h"

namespace brantle::profiler {

// The process facts the command profilers sample; the real one reads /proc. Thread-safe.
class ProcTable {
 public:
  virtual ~ProcTable() = default;
  // Direct children of `pid` as listed now; none when they cannot be listed.
  virtual std::vector<pid_t> Children(pid_t pid) = 0;
  // Percent of one CPU used over the process's life: CPU time (user, system and block-I/O delay)
  // over the seconds since it started; 0 when no time has passed.
  virtual common::Result<double> CpuPercent(pid_t pid) = 0;
  virtual common::Result<int64_t> ResidentBytes(pid_t pid) = 0;
  virtual int NumCpu() = 0;
  // The process tree of `root` (root first, then every descendant depth first). The default asks
  // `Children` per process; a table that can list every process at once does that once.
  virtual std::vector<pid_t> Tree(pid_t root);
};

// One process as /proc lists it.
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';         // 'Z' for a zombie
  uint64_t startTicks = 0;  // clock ticks after boot
};

// Every process as listed now, in one pass over /proc.
std::vector<ProcEntry> ListProcesses();

// The tree of `root` within `all`: root first, then every descendant depth first.
std::vector<pid_t> TreeOf(const std::vector<ProcEntry>& all, pid_t root);

class ProcFsTable final : public ProcTable {
 public:
  std::vector<pid_t> Children(pid_t pid) override;
  common::Result<double> CpuPercent(pid_t pid) override;
  common::Result<int64_t> ResidentBytes(pid_t pid) override;
  int NumCpu() override { return numCpu_; }
  std::vector<pid_t> Tree(pid_t root) override { return TreeOf(ListProcesses(), root); }

 private:
  const int numCpu_ = CountCpus();
  static int CountCpus();
};

// The process tree of `root` through `Children`: root first, then every descendant depth first.
std::vector<pid_t> ProcessTree(ProcTable& table, pid_t root);

}  // namespace brantle::profiler
