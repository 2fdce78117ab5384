#pragma once

#include <kj/async.h>
#include <kj/timer.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/layout/hollis_path_config.h"
#include "hollis/proxy/proxy_handler.h"
#include "hollis/registry/registry.h"

namespace hollis::metrics {

// The name of the core registry, which the service itself owns.
inline constexpr char kCoreComponent[] = "hollis";

// Collects metrics per component and uploads them. Registry calls are thread-safe; uploads run
// on the event loop thread.
class MetricsServer {
 public:
  virtual ~MetricsServer() = default;
  virtual void Start() = 0;
  // A fresh registry for the component, replacing any of that name.
  virtual void AddRegistry(const std::string& component) = 0;
  // Fails with "cannot remove core registry" for the core registry.
  virtual common::Status RemoveRegistry(const std::string& component) = 0;

  // One metric of a component: kind "counter", "gauge", "gauge-max", "gauge-min" or
  // "histogram" (any other kind is ignored). Fails with "registry not added" when the component
  // has no registry.
  virtual common::Status ReportMetric(const std::string& /*component*/, const std::string& /*name*/,
                                      const std::string& /*kind*/, const std::string& /*label*/,
                                      int64_t /*value*/, const registry::Tags& /*tags*/) {
    return common::Status::Ok();
  }

  // Uploads one payload now through the proxy handler. Event loop thread; the promise never
  // rejects.
  virtual kj::Promise<common::Status> SendMetrics(std::string /*payload*/) {
    return common::Status(common::Error("metrics upload is not available"));
  }
};

// A stand-in that keeps the registry table and uploads nothing. Fails while the host's region
// cannot be read (the platform API URL is unknown) or the client ID is missing or invalid.
common::Result<std::unique_ptr<MetricsServer>> NewMetricsServer(
    const common::layout::AllConfig& config, proxy::ProxyHandler& handler,
    const std::string& version);

// Timing of the upload task; tests shorten it, the service uses the defaults.
struct MetricsTiming {
  std::chrono::seconds interval{3600};
  // Upper bound (exclusive) of the random initial delay.
  std::chrono::seconds initialDelayBound{300};
  std::chrono::milliseconds cpuMeasurement{1000};
};

// The real server: uploads hourly through `handler` on the loop of `timer`, writing payloads that
// wait too long into the metrics file. `core` is the registry the proxy handler records into.
common::Result<std::unique_ptr<MetricsServer>> NewMetricsServer(
    const common::layout::HollisPathConfig& paths, const common::layout::AllConfig& config,
    proxy::ProxyHandler& handler, std::shared_ptr<registry::Registry> core,
    const std::string& version, kj::Timer& timer, MetricsTiming timing = {});

}  // namespace hollis::metrics
