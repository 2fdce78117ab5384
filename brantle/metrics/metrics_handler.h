#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "brantle/metrics/metrics_recorder.h"
#include "brantle/metrics/system_stats.h"
#include "brantle/platformclient/ingress_sdk.h"
#include "brantle/runtime/signal_queue.h"
#include "common/clock.h"
#include "common/error.h"

namespace brantle::metrics {

struct MetricsHandlerOptions {
  std::string product;         // "brantle"
  std::string productVersion;  // the broker's version
  std::string clientID;
  int64_t reportIntervalInSeconds = 3600;
  std::string metricsLogFilePath;  // empty: no metrics log
};

// Collects the broker's counters and gauges and reports them, with host and process readings,
// to the platform once per interval and whenever SendMetricsNow is called; each report is also
// appended to the metrics log. Fields are cleared by a report that reaches the platform and kept
// (and summed on) when it does not. IncrementMetric, InsertMetric, AddTags and SendMetricsNow may
// be called from any thread; reports are made one at a time.
class MetricsHandler final : public MetricsRecorder {
 public:
  // `randIntn(n)` gives a whole number in [0, n) for the start delay; by default a generator
  // seeded with the current time.
  MetricsHandler(std::stop_token ctx, SignalQueue& sigChan,
                 platformclient::IngressSDKClient& sdkClient, common::Clock& clock,
                 std::unique_ptr<SystemStats> stats, MetricsHandlerOptions options,
                 std::function<int64_t(int64_t)> randIntn = nullptr);
  // Stops the report task (if still running) and waits for it.
  ~MetricsHandler() override;
  MetricsHandler(const MetricsHandler&) = delete;
  MetricsHandler& operator=(const MetricsHandler&) = delete;

  void IncrementMetric(const std::string& key, int64_t value) override;
  void InsertMetric(const std::string& key, int64_t value) override;
  void AddTags(const std::map<std::string, std::string>& tags) override;
  common::Status SendMetricsNow() override;

  // Starts the report task on its own thread: after the start delay, one report per interval,
  // until the root context ends. A second call does nothing.
  void run();

  int64_t initDelayUponStartMetrics() const { return initDelayUponStartMetrics_; }
  std::map<std::string, int64_t> fields();
  std::map<std::string, std::string> tags();
  uint64_t maxMemoryUsedByService();

 private:
  struct Change {
    bool set = false;  // InsertMetric happened: `value` replaces, else it adds
    int64_t value = 0;
  };
  struct ForwardStop {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };

  void reportTask(std::stop_token stop);
  common::Status sendReport();
  void addSystemReadings(std::stop_token stop);
  common::Status appendToLog(const std::string& line);

  std::stop_source stopSource_;  // follows the root context; also stopped on destruction
  std::stop_callback<ForwardStop> forwardRootStop_;
  SignalQueue& sigChan_;
  platformclient::IngressSDKClient& sdkClient_;
  common::Clock& clock_;
  std::unique_ptr<SystemStats> stats_;
  const MetricsHandlerOptions options_;
  const int64_t initDelayUponStartMetrics_;
  const std::string measurement_ = "metrics";

  std::mutex countersMapMutex_;
  std::map<std::string, int64_t> fields_;
  // While a report is out: what changed since its snapshot, to be kept when it succeeds.
  std::optional<std::map<std::string, Change>> sinceSnapshot_;

  std::mutex tagsMutex_;
  std::map<std::string, std::string> tags_;

  std::mutex reportMutex_;               // one report at a time
  uint64_t maxMemoryUsedByService_ = 0;  // guarded by reportMutex_

  std::mutex runMutex_;
  std::thread task_;
};

}  // namespace brantle::metrics
