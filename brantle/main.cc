// brantle, the command broker. main() builds the real objects and wires them; the hub runs them.
#include <cstdio>
#include <stop_token>

#include "brantle/hollisclient/broker_hollis_link.h"
#include "brantle/hub/cnc_factory.h"
#include "brantle/hub/metrics_link.h"
#include "brantle/hub/pelorin.h"
#include "brantle/hub/single_app_instance.h"
#include "brantle/hub/version.h"
#include "brantle/metrics/build_metrics_handler.h"
#include "brantle/platformclient/ingress_client_sdk.h"
#include "brantle/queue/crp_queue.h"
#include "brantle/runtime/os_signals.h"
#include "brantle/runtime/signal_queue.h"
#include "brantle/runtime/wait_group.h"
#include "common/clock.h"
#include "common/layout/broker_paths.h"
#include "common/layout/client_path_config.h"
#include "common/log/logger.h"

int main() {
  using namespace brantle;
  // Before any thread starts, so that only the forwarder ever takes SIGINT and SIGTERM.
  BlockShutdownSignals();
  common::log::Default().SetPrefix(fmt::format("MAIN_{}_", kVersion));

  // Stopping this source at exit reaches every component handed root.get_token() here: the
  // hollisClient link, the factory and the metrics handler.
  std::stop_source root;
  WaitGroup wg;
  SignalQueue sigChan;
  common::RealClock clock;
  const common::layout::BrokerPaths paths;
  const std::string certPath = paths.GetCertFilePath();

  hollisclient::BrokerHollisLink hollisClient(
      root.get_token(), common::layout::DefaultPathConfig().RpcSocketFile, clock);
  // sdkClient is declared before the factory and the metrics handler, and the metrics handler
  // keeps a reference to *sdkClient; locals are destroyed in reverse order, so it outlives them.
  auto sdkClient = platformclient::NewIngressClientSDK(certPath, paths);
  queue::CRPQueue incomingCRPQueue;
  queue::CRPQueue outgoingCRPQueue;
  hub::cncFactory factory({
      .incomingCRPQueue = incomingCRPQueue,
      .outgoingCRPQueue = outgoingCRPQueue,
      .sdkClient = *sdkClient,
      .sigChan = sigChan,
      .ctx = root.get_token(),
      .certPath = certPath,
      .wg = wg,
      .clock = clock,
      .newPlatformClient = [certPath, &paths]() -> std::unique_ptr<platformclient::IngressSDK> {
        return platformclient::NewIngressClientSDK(certPath, paths);
      },
  });
  auto metricsHandler = metrics::buildMetricsHandler(root.get_token(), sigChan, *sdkClient, clock);
  hub::MetricsLink metricsLink(*metricsHandler);
  hub::singleAppInstance lock(hub::kDefaultLockFile);

  auto pelorin = hub::NewPelorin({
      .root = root,
      .factory = factory,
      .metricsHandler = metricsLink,
      .sigChan = sigChan,
      .singleAppInstance = lock,
      .hollisClient = hollisClient,
      .paths = paths,
  });
  // A failed build exits with 1 before the signal forwarder is created.
  if (!pelorin) {
    std::fprintf(stderr, "failed to build new pelorin - %s\n", pelorin.error().message().c_str());
    return 1;
  }
  ShutdownSignalForwarder signals(sigChan);

  if (auto st = (*pelorin)->Run(); !st) {
    // Prints, for example, "brantle run stopped - <message>".
    std::fprintf(stderr, "%s run stopped - %s\n", kComponentName, st.error().message().c_str());
    // Both exits stop the root source before the locals are destroyed, so tasks waiting on its
    // tokens can end.
    root.request_stop();
    return 1;
  }
  root.request_stop();
  return 0;
}
