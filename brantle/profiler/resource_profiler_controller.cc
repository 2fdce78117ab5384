/*
 * Runs the sampling loop: each wait of one interval is followed by a pass over all profilers, and
 * once the wait reports a stop, every profiler is cleared.
 */
#include "brantle/profiler/resource_profiler_controller.h"

namespace brantle::profiler {

void ResourceProfilerController::StartProcessing() {
  while (Clock_.SleepFor(ProcessingInterval, quit_.get_token())) {
    for (auto& [name, profiler] : Profilers_) profiler->Increment();
  }
  for (auto& [name, profiler] : Profilers_) profiler->Clear();
}

}  // namespace brantle::profiler
