#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/error.h"

namespace brantle::metrics {

// The part of the metrics handler every broker module adds values through. Thread-safe.
class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;
  virtual void IncrementMetric(const std::string& key, int64_t value) = 0;
  virtual void InsertMetric(const std::string& key, int64_t value) = 0;
  virtual void AddTags(const std::map<std::string, std::string>& tags) = 0;
  // Builds and sends a report now; fields are cleared on success and kept on failure.
  virtual common::Status SendMetricsNow() = 0;
};

}  // namespace brantle::metrics
