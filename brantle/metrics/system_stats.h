#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "common/error.h"

namespace brantle::metrics {

struct MemoryStats {
  uint64_t total = 0;      // physical memory, bytes
  uint64_t available = 0;  // memory available to new work without swapping (not merely free)
  uint64_t used = 0;       // total - available
  double usedPercent = 0;
};

// Readings about one process.
class ProcessStats {
 public:
  virtual ~ProcessStats() = default;
  // CPU used over `interval`, in percent of one CPU. Waits for the interval; fails when `stop` is
  // requested meanwhile.
  virtual common::Result<double> CpuPercent(std::chrono::nanoseconds interval,
                                            std::stop_token stop) = 0;
  virtual common::Result<uint64_t> ResidentBytes() = 0;
};

// Host and own-process resource readings. Called from the metrics task only.
class SystemStats {
 public:
  virtual ~SystemStats() = default;
  // Whole-host CPU use over `interval`, in percent. Waits for the interval; fails when `stop` is
  // requested meanwhile.
  virtual common::Result<double> HostCpuPercent(std::chrono::nanoseconds interval,
                                                std::stop_token stop) = 0;
  virtual common::Result<MemoryStats> HostMemory() = 0;
  // A handle on this process.
  virtual common::Result<std::unique_ptr<ProcessStats>> NewProcess() = 0;
};

// Readings from the proc file system under `procRoot` ("/proc" in production), timed with
// `clock`.
class ProcSystemStats final : public SystemStats {
 public:
  explicit ProcSystemStats(common::Clock& clock, std::string procRoot = "/proc");

  common::Result<double> HostCpuPercent(std::chrono::nanoseconds interval,
                                        std::stop_token stop) override;
  common::Result<MemoryStats> HostMemory() override;
  common::Result<std::unique_ptr<ProcessStats>> NewProcess() override;

 private:
  common::Clock& clock_;
  const std::string procRoot_;
};

// The operating system as the host statistics name it, from os-release below `root`.
struct PlatformInfo {
  std::string platform;  // e.g. "debian", "ubuntu"
  std::string family;    // e.g. "debian", "rhel"
  std::string version;   // e.g. "12.5", "22.04"
};
common::Result<PlatformInfo> ReadPlatformInformation(const std::string& root = "/");

}  // namespace brantle::metrics
