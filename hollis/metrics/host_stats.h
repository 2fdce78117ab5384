#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hollis::metrics {

// Figures read from the system's own files (/proc, /etc/os-release).
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

struct MemoryFigures {
  uint64_t total = 0;
  uint64_t available = 0;
};

struct PlatformInfo {
  std::string name;     // e.g. "debian"
  std::string family;   // e.g. "debian"
  std::string version;  // e.g. "12"
};

std::optional<CpuTimes> ReadMachineCpu(const std::string& procRoot = "/proc");
std::optional<MemoryFigures> ReadMemory(const std::string& procRoot = "/proc");
// This process's user + system CPU time in clock ticks.
std::optional<uint64_t> ReadProcessCpuTicks(const std::string& procRoot = "/proc");
std::optional<uint64_t> ReadProcessRssBytes(const std::string& procRoot = "/proc");
std::optional<PlatformInfo> ReadPlatformInfo(const std::string& osRelease = "/etc/os-release");

// Whole percent of `busy` over `total` between two readings (0 when nothing elapsed).
int64_t PercentBetween(uint64_t busyBefore, uint64_t busyAfter, uint64_t totalBefore,
                       uint64_t totalAfter);

}  // namespace hollis::metrics
