#pragma once

#include "brantle/profiler/profiler.h"

namespace brantle::profiler {

// Bytes held by the run's result folder (files only, links not followed). Configure takes the
// folder as a string.
class DiskSpaceProfiler final : public Profiler {
 public:
  void Clear() override;
  void Configure(const ConfigValue& value) override;
  std::map<std::string, int64_t> Get() override;
  void Increment() override;

 private:
  UtilizationProfiler figures_;
  std::string Directory;
};

}  // namespace brantle::profiler
