/*
 * Assembles the broker's MetricsHandler from fixed product settings, the client ID read from the
 * bootstrap config, the metrics-log path and the host's platform information. Each lookup that
 * fails is logged, and its value is left empty rather than stopping the build. When no SystemStats
 * is passed, a ProcSystemStats on the given clock is used. The platform tag is built from whatever
 * platform information was read, and the handler is returned without its report task started.
 */
#include "brantle/metrics/build_metrics_handler.h"

#include "common/layout/broker_identity.h"
#include "common/log/logger.h"

namespace brantle::metrics {
namespace {

constexpr char kProduct[] = "brantle";
constexpr char kProductVersion[] = "1.9.1.1";
// 3600 seconds gives one report an hour; the handler's start delay then falls between 1800 and
// 3599 seconds.
constexpr int64_t kReportIntervalInSeconds = 3600;

}  // namespace

std::unique_ptr<MetricsHandler> buildMetricsHandler(std::stop_token ctx, SignalQueue& sigChan,
                                                    platformclient::IngressSDKClient& sdkClient,
                                                    common::Clock& clock,
                                                    const common::layout::BrokerPaths& paths,
                                                    std::unique_ptr<SystemStats> stats,
                                                    const std::string& osRoot) {
  MetricsHandlerOptions options;
  options.product = kProduct;
  options.productVersion = kProductVersion;
  options.reportIntervalInSeconds = kReportIntervalInSeconds;
  if (auto cfg = paths.GetBootstrapCfgPath(); cfg) {
    // Without a bootstrap config path the clientID tag stays empty.
    options.clientID = common::layout::GetClientID(*cfg);
  } else {
    common::log::Log(cfg.error().message());
  }
  if (auto path = paths.GetMetricsFilePath(); path) {
    options.metricsLogFilePath = *path;
  } else {
    common::log::Log(path.error().message());
  }
  // A caller-supplied SystemStats is used as given.
  if (!stats) stats = std::make_unique<ProcSystemStats>(clock);
  auto handler = std::make_unique<MetricsHandler>(ctx, sigChan, sdkClient, clock, std::move(stats),
                                                  std::move(options));
  PlatformInfo platform;
  if (auto info = ReadPlatformInformation(osRoot); info) {
    platform = std::move(*info);
  } else {
    common::log::Log(info.error().message());
  }
  // Without platform information all three parts are empty, so the name is two spaces.
  std::string platformName = platform.platform + " " + platform.family + " " + platform.version;
  handler->AddTags(
      {{"platformName", platformName}, {"platform", "linux"}, {"architecture", "amd64"}});
  return handler;
}

}  // namespace brantle::metrics
