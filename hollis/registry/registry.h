#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "hollis/registry/uniform_sample.h"

namespace hollis::registry {

using Tags = std::map<std::string, std::string>;

enum class GaugeFn { Last, Max, Min };

struct Counter {
  Tags tags;
  std::string name;
  int64_t value = 0;
  std::string label;
};
struct Gauge {
  Tags tags;
  std::string name;
  int64_t value = 0;
  std::string label;
};
struct Histogram {
  Tags tags;
  std::string name;
  std::shared_ptr<UniformSample> sample;
  std::string label;
};
using Meter = std::variant<Counter, Gauge, Histogram>;

// One component's meters for one upload interval, and its common tags. Thread-safe.
class Registry final {
 public:
  explicit Registry(std::string component, Tags tags = {})
      : component_(std::move(component)), tags_(std::move(tags)) {}

  void IncrCounter(const std::string& name, int64_t amount, const std::string& label,
                   const Tags& tags);
  void SetGauge(const std::string& name, int64_t value, const std::string& label, const Tags& tags,
                GaugeFn fn = GaugeFn::Last);
  void AddSample(const std::string& name, int64_t value, const std::string& label,
                 const Tags& tags);
  void AddTags(const Tags& tags);

  const std::string& component() const { return component_; }
  Tags tags() const;
  bool empty() const;
  // The upload payload of everything recorded, taken out of the registry (sent_at in seconds).
  nlohmann::ordered_json buildPayload(int64_t sentAt);

  // "name/kind/label/map[k1:v1 k2:v2]".
  static std::string Key(const std::string& name, const char* kind, const std::string& label,
                         const Tags& tags);

 private:
  std::string component_;
  mutable std::mutex fieldsMutex_;
  mutable std::mutex tagsMutex_;
  std::map<std::string, Meter> fields_;
  Tags tags_;
};

}  // namespace hollis::registry
