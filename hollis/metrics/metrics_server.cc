/*
 * Builds a metrics server once the ingress API name and the client ID can both be read from
 * config. The server only tracks which component names have registries: reports are checked
 * against that set, and uploads resolve to success without sending anything.
 */
#include "hollis/metrics/metrics_server.h"

#include <mutex>
#include <set>

namespace hollis::metrics {
namespace {

// Keeps the registry table but records and uploads nothing until the metrics server is built.
class RegistryOnlyMetricsServer final : public MetricsServer {
 public:
  // The core registry is present from the start, so reports for it succeed, and RemoveRegistry
  // refuses to take it out.
  RegistryOnlyMetricsServer() { registries_.insert(kCoreComponent); }

  void Start() override {}

  void AddRegistry(const std::string& component) override {
    std::lock_guard lock(mu_);
    registries_.insert(component);
  }

  common::Status RemoveRegistry(const std::string& component) override {
    // This check runs before locking, and erasing a name that was never added still succeeds.
    if (component == kCoreComponent) return common::Error("cannot remove core registry");
    std::lock_guard lock(mu_);
    registries_.erase(component);
    return common::Status::Ok();
  }

  common::Status ReportMetric(const std::string& component, const std::string&, const std::string&,
                              const std::string&, int64_t,
                              const std::map<std::string, std::string>&) override {
    std::lock_guard lock(mu_);
    if (registries_.count(component) == 0) return common::Error("registry not added");
    return common::Status::Ok();
  }

  // Resolves at once with success, and the payload is dropped.
  kj::Promise<common::Status> SendMetrics(std::string) override { return common::Status::Ok(); }

 private:
  std::mutex mu_;
  std::set<std::string> registries_;
};

}  // namespace

common::Result<std::unique_ptr<MetricsServer>> NewMetricsServer(
    const common::layout::AllConfig& config, proxy::ProxyHandler& handler,
    const std::string& version) {
  // The API name is checked before the client ID, so a missing region is reported first; handler
  // and version are not used.
  auto platform = config.GetIngressAPIServerName();
  if (!platform) return platform.error();
  auto clientId = config.GetClientID();
  if (!clientId) return clientId.error();
  return std::unique_ptr<MetricsServer>(std::make_unique<RegistryOnlyMetricsServer>());
}

}  // namespace hollis::metrics
