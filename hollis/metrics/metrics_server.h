#pragma once

#include <kj/async.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/layout/hollis_path_config.h"
#include "hollis/proxy/proxy_handler.h"

namespace hollis::metrics {

// The name of the core registry, which the service itself owns.
inline constexpr char kCoreComponent[] = "hollis";

// Collects metrics per component and uploads them. Thread-safe.
class MetricsServer {
 public:
  virtual ~MetricsServer() = default;
  virtual void Start() = 0;
  // A fresh registry for the component, replacing any of that name.
  virtual void AddRegistry(const std::string& component) = 0;
  // Fails with "cannot remove core registry" for the core registry.
  virtual common::Status RemoveRegistry(const std::string& component) = 0;
  // Records one value in the component's registry by kind ("counter", "gauge", "gauge-max",
  // "gauge-min", "histogram"; other kinds are ignored). Fails with "registry not added" when the
  // component has no registry.
  virtual common::Status ReportMetric(const std::string& component, const std::string& name,
                                      const std::string& kind, const std::string& label,
                                      int64_t value,
                                      const std::map<std::string, std::string>& tags) = 0;
  // Uploads one payload now through the proxy handler. Loop thread; the promise never rejects.
  virtual kj::Promise<common::Status> SendMetrics(std::string payload) = 0;
};

// Builds the server. Fails while the host's region cannot be read (the platform API URL is
// unknown) or the client ID is missing or invalid.
common::Result<std::unique_ptr<MetricsServer>> NewMetricsServer(
    const common::layout::AllConfig& config, proxy::ProxyHandler& handler,
    const std::string& version);

}  // namespace hollis::metrics
