#pragma once

#include <sys/types.h>

#include <stop_token>

#include "brantle/profiler/proc_table.h"
#include "brantle/profiler/profiler.h"
#include "common/clock.h"

namespace brantle::profiler {

// Samples the script's process tree. Configure takes a ProcessHandle (pid 0 drops the process).
class NixCommandProfiler : public Profiler {
 public:
  // `self` is the broker's own process ID; `table` must outlive the profiler.
  NixCommandProfiler(pid_t self, ProcTable& table) : Pid(self), table_(table) {}

  void Clear() override;
  void Configure(const ConfigValue& value) override;
  void Increment() override;

 protected:
  virtual common::Result<double> usage(pid_t command) = 0;

  UtilizationProfiler figures_;
  pid_t Command = 0;
  const pid_t Pid;
  ProcTable& table_;
};

// Percent of the whole machine's CPU used by the tree, averaged over each process's life.
class NixCpuProfiler final : public NixCommandProfiler {
 public:
  // The 500 ms pause between listing the tree and reading it goes through `clock`.
  NixCpuProfiler(pid_t self, ProcTable& table, common::Clock& clock)
      : NixCommandProfiler(self, table), clock_(clock) {}
  std::map<std::string, int64_t> Get() override;

 private:
  common::Result<double> usage(pid_t command) override;
  common::Clock& clock_;
};

// Resident bytes of the broker itself plus the whole tree.
class NixMemoryProfiler final : public NixCommandProfiler {
 public:
  using NixCommandProfiler::NixCommandProfiler;
  std::map<std::string, int64_t> Get() override;

 private:
  common::Result<double> usage(pid_t command) override;
};

}  // namespace brantle::profiler
