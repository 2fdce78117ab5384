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
};

class ProcFsTable final : public ProcTable {
 public:
  std::vector<pid_t> Children(pid_t pid) override;
  common::Result<double> CpuPercent(pid_t pid) override;
  common::Result<int64_t> ResidentBytes(pid_t pid) override;
  int NumCpu() override { return numCpu_; }

 private:
  const int numCpu_ = CountCpus();
  static int CountCpus();
};

// The process tree of `root`: root first, then every descendant depth first.
std::vector<pid_t> ProcessTree(ProcTable& table, pid_t root);

}  // namespace brantle::profiler
