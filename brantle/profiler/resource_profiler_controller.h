#pragma once

#include <chrono>
#include <stop_token>

#include "brantle/profiler/profiler.h"
#include "common/clock.h"

namespace brantle::profiler {

// Samples every profiler once per interval until stopped, then clears them all.
class ResourceProfilerController final {
 public:
  ResourceProfilerController(Profilers& profilers, common::Clock& clock,
                             std::chrono::seconds processingInterval = std::chrono::seconds(1))
      : Profilers_(profilers), Clock_(clock), ProcessingInterval(processingInterval) {}

  // Runs the sampling loop on the calling thread until StopProcessing. Waits between passes go
  // through the clock, so ticks never pile up.
  void StartProcessing();
  // Any thread; more than once is harmless.
  void StopProcessing() { quit_.request_stop(); }

 private:
  Profilers& Profilers_;
  common::Clock& Clock_;
  const std::chrono::seconds ProcessingInterval;
  std::stop_source quit_;
};

}  // namespace brantle::profiler
