/*
 * Keeps the running mean and maximum behind each profiler's figures.
 */
#include "brantle/profiler/profiler.h"

namespace brantle::profiler {

void UtilizationProfiler::AddSample(double value) {
  if (!average) {
    average = Average{value, 1};
  } else {
    // For example, an Avg of 4 over 2 samples plus a 7 gives (8 + 7) / 3 = 5.
    average->Avg = (average->Avg * average->Size + value) / (average->Size + 1);
    average->Size += 1;
  }
  if (value > Max) Max = value;
}

void UtilizationProfiler::ClearFigures() {
  average.reset();
  Max = 0;
  Total = 0;
}

}  // namespace brantle::profiler
