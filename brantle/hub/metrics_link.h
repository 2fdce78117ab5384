#pragma once

#include "brantle/hub/hub_links.h"
#include "brantle/metrics/metrics_handler.h"

namespace brantle::hub {

// The metrics handler as the hub holds it.
class MetricsLink final : public HubMetrics {
 public:
  explicit MetricsLink(metrics::MetricsHandler& handler) : handler_(handler) {}

  void IncrementMetric(const std::string& key, int64_t value) override {
    handler_.IncrementMetric(key, value);
  }
  void InsertMetric(const std::string& key, int64_t value) override {
    handler_.InsertMetric(key, value);
  }
  void AddTags(const std::map<std::string, std::string>& tags) override { handler_.AddTags(tags); }
  common::Status SendMetricsNow() override { return handler_.SendMetricsNow(); }
  void run() override { handler_.run(); }

 private:
  metrics::MetricsHandler& handler_;
};

}  // namespace brantle::hub
