/*
 * Supplies the shared sampling for the CPU and memory profilers. Configure stores the tree's root
 * pid under the figures mutex, and Increment copies it and measures through the subclass's usage.
 * Increment folds a result in only if that pid is still current. CPU usage is the tree's summed
 * lifetime percents divided by the core count. Memory usage adds the broker's own resident bytes
 * to the tree's.
 */
#include "brantle/profiler/command_profilers.h"

#include <chrono>

namespace brantle::profiler {

using common::Error;
using common::Result;

void NixCommandProfiler::Clear() {
  std::lock_guard lock(figures_.ProfilerMutex);
  figures_.ClearFigures();
}

void NixCommandProfiler::Configure(const ConfigValue& value) {
  const auto* process = std::get_if<ProcessHandle>(&value);
  // A monostate or folder string leaves the current pid as it is.
  if (process == nullptr) return;
  std::lock_guard lock(figures_.ProfilerMutex);
  Command = process->pid;
}

void NixCommandProfiler::Increment() {
  pid_t command = 0;
  {
    std::lock_guard lock(figures_.ProfilerMutex);
    command = Command;
  }
  // Never a pid <= 1: 0 means none, 1 is init.
  if (command <= 1) return;
  // Measured without the lock (a CPU sample takes half a second), so the runner can drop the
  // process at once when it ends; a sample of a process dropped meanwhile is discarded.
  auto value = usage(command);
  if (!value) return;
  std::lock_guard lock(figures_.ProfilerMutex);
  if (Command == command) figures_.AddSample(*value);
}

namespace {
std::map<std::string, int64_t> Figures(UtilizationProfiler& f, const std::string& maxKey,
                                       const std::string& averageKey) {
  std::lock_guard lock(f.ProfilerMutex);
  std::map<std::string, int64_t> out;
  // A Max of 0 counts as no sample, so that key is left out until a positive sample arrives. The
  // average key appears after the first sample, even when it is 0.
  if (f.Max != 0) out[maxKey] = static_cast<int64_t>(f.Max);
  if (f.average) out[averageKey] = static_cast<int64_t>(f.average->Avg);
  return out;
}
}  // namespace

std::map<std::string, int64_t> NixCpuProfiler::Get() {
  return Figures(figures_, "maxCpu", "averageCpu");
}

Result<double> NixCpuProfiler::usage(pid_t command) {
  // The tree is listed before the pause. A member that exits during the pause makes CpuPercent
  // fail, and the whole sample is dropped.
  const auto tree = table_.Tree(command);
  clock_.SleepFor(std::chrono::milliseconds(500), std::stop_token());
  double sum = 0;
  for (pid_t pid : tree) {
    auto percent = table_.CpuPercent(pid);
    if (!percent) return percent.error();
    sum += *percent;
  }
  const int cpus = table_.NumCpu();
  if (cpus <= 0) return Error("invalid number of cores");
  // For example, members at 150 and 50 percent on 4 cores give 200 / 4 = 50.
  return sum / cpus;
}

std::map<std::string, int64_t> NixMemoryProfiler::Get() {
  return Figures(figures_, "maxMemory", "averageMemory");
}

Result<double> NixMemoryProfiler::usage(pid_t command) {
  auto own = table_.ResidentBytes(Pid);
  if (!own) return own.error();
  double sum = static_cast<double>(*own);
  for (pid_t pid : table_.Tree(command)) {
    auto rss = table_.ResidentBytes(pid);
    if (!rss) return rss.error();
    sum += static_cast<double>(*rss);
  }
  return sum;
}

}  // namespace brantle::profiler
