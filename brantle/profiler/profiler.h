#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace brantle::profiler {

// The running script's shell, by process ID. pid 0 means no process (never started, or reaped):
// the ID is dropped at reap so that a reused ID is never sampled.
struct ProcessHandle {
  pid_t pid = 0;
};

// What Configure accepts: a process for the command profilers, a folder for the disk profiler;
// each ignores the other kinds.
using ConfigValue = std::variant<std::monostate, ProcessHandle, std::string>;

// One kind of resource sampled during a script run. Every operation is thread-safe.
class Profiler {
 public:
  virtual ~Profiler() = default;
  // Forgets the figures; the configuration stays.
  virtual void Clear() = 0;
  virtual void Configure(const ConfigValue& value) = 0;
  // The figures, truncated toward zero.
  virtual std::map<std::string, int64_t> Get() = 0;
  // Takes one sample.
  virtual void Increment() = 0;
};

using Profilers = std::map<std::string, std::unique_ptr<Profiler>>;

struct Average {
  double Avg = 0;
  double Size = 0;
};

// The figures every profiler keeps, guarded by its mutex.
struct UtilizationProfiler {
  std::optional<Average> average;
  double Max = 0;
  double Total = 0;
  std::mutex ProfilerMutex;

  // Folds one sample into the running mean and the maximum. Caller holds ProfilerMutex.
  void AddSample(double value);
  // Caller holds ProfilerMutex.
  void ClearFigures();
};

}  // namespace brantle::profiler
