#pragma once

#include <memory>
#include <stop_token>

#include "brantle/metrics/metrics_handler.h"
#include "brantle/platformclient/ingress_sdk.h"
#include "brantle/runtime/signal_queue.h"
#include "common/clock.h"
#include "common/layout/broker_paths.h"

namespace brantle::metrics {

// The broker's metrics handler: product "brantle", version "1.9.1.1", the host's client ID, one
// report an hour, the metrics log in the broker's common folder, and the tags "platformName",
// "platform" and "architecture". A metrics-log path or platform information that cannot be had
// is logged and the handler is built all the same.
std::unique_ptr<MetricsHandler> buildMetricsHandler(
    std::stop_token ctx, SignalQueue& sigChan, platformclient::IngressSDKClient& sdkClient,
    common::Clock& clock, const common::layout::BrokerPaths& paths = common::layout::BrokerPaths(),
    std::unique_ptr<SystemStats> stats = nullptr, const std::string& osRoot = "/");

}  // namespace brantle::metrics
