#include "hollis/registry/registry.h"

#include <cmath>

namespace hollis::registry {
namespace {

nlohmann::ordered_json TagsJson(const Tags& tags) {
  if (tags.empty()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : tags) out[k] = v;
  return out;
}

nlohmann::ordered_json Metric(const Tags& tags, const std::string& name, const char* type,
                              int64_t value, const std::string& label) {
  nlohmann::ordered_json m;
  m["tags"] = TagsJson(tags);
  m["name"] = name;
  m["type"] = type;
  m["value"] = value;
  m["label"] = label;
  return m;
}

int64_t RoundHalfAway(double v) { return static_cast<int64_t>(std::round(v)); }

}  // namespace

std::string Registry::Key(const std::string& name, const char* kind, const std::string& label,
                          const Tags& tags) {
  // Built in place: this runs for every request's metrics.
  std::string key;
  key.reserve(64);
  key.append(name).append("/").append(kind).append("/").append(label).append("/map[");
  bool first = true;
  for (const auto& [k, v] : tags) {
    if (!first) key.push_back(' ');
    first = false;
    key.append(k).push_back(':');
    key.append(v);
  }
  key.push_back(']');
  return key;
}

void Registry::IncrCounter(const std::string& name, int64_t amount, const std::string& label,
                           const Tags& tags) {
  std::lock_guard lock(fieldsMutex_);
  auto key = Key(name, "counter", label, tags);
  auto it = fields_.find(key);
  if (it == fields_.end()) {
    fields_.emplace(key, Counter{tags, name, amount, label});
  } else {
    std::get<Counter>(it->second).value += amount;
  }
}

void Registry::SetGauge(const std::string& name, int64_t value, const std::string& label,
                        const Tags& tags, GaugeFn fn) {
  std::lock_guard lock(fieldsMutex_);
  auto key = Key(name, "gauge", label, tags);
  auto it = fields_.find(key);
  if (it == fields_.end()) {
    fields_.emplace(key, Gauge{tags, name, value, label});
    return;
  }
  int64_t& old = std::get<Gauge>(it->second).value;
  switch (fn) {
    case GaugeFn::Last:
      old = value;
      break;
    case GaugeFn::Max:
      old = std::max(old, value);
      break;
    case GaugeFn::Min:
      old = std::min(old, value);
      break;
  }
}

void Registry::AddSample(const std::string& name, int64_t value, const std::string& label,
                         const Tags& tags) {
  std::lock_guard lock(fieldsMutex_);
  auto key = Key(name, "histogram", label, tags);
  auto it = fields_.find(key);
  if (it == fields_.end()) {
    it =
        fields_.emplace(key, Histogram{tags, name, std::make_shared<UniformSample>(), label}).first;
  }
  std::get<Histogram>(it->second).sample->Update(value);
}

void Registry::AddTags(const Tags& tags) {
  std::lock_guard lock(tagsMutex_);
  for (const auto& [k, v] : tags) tags_[k] = v;
}

Tags Registry::tags() const {
  std::lock_guard lock(tagsMutex_);
  return tags_;
}

bool Registry::empty() const {
  std::lock_guard lock(fieldsMutex_);
  return fields_.empty();
}

nlohmann::ordered_json Registry::buildPayload(int64_t sentAt) {
  nlohmann::ordered_json payload;
  payload["version"] = 1;
  payload["sent_at"] = sentAt;
  payload["component"] = component_;
  nlohmann::ordered_json common = nlohmann::ordered_json::object();
  for (const auto& [k, v] : tags()) common[k] = v;
  payload["common_tags"] = common;
  nlohmann::ordered_json metrics = nlohmann::ordered_json::array();
  std::lock_guard lock(fieldsMutex_);
  for (const auto& [key, meter] : fields_) {
    if (const auto* c = std::get_if<Counter>(&meter)) {
      metrics.push_back(Metric(c->tags, c->name, "counter", c->value, c->label));
    } else if (const auto* g = std::get_if<Gauge>(&meter)) {
      metrics.push_back(Metric(g->tags, g->name, "gauge", g->value, g->label));
    } else if (const auto* h = std::get_if<Histogram>(&meter)) {
      auto p = h->sample->Percentiles({0.95, 0.99});
      metrics.push_back(
          Metric(h->tags, h->name + "_mean", "gauge", RoundHalfAway(h->sample->Mean()), h->label));
      metrics.push_back(Metric(h->tags, h->name + "_p95", "gauge", RoundHalfAway(p[0]), h->label));
      metrics.push_back(Metric(h->tags, h->name + "_p99", "gauge", RoundHalfAway(p[1]), h->label));
    }
  }
  fields_.clear();
  payload["metrics"] = metrics;
  return payload;
}

}  // namespace hollis::registry
