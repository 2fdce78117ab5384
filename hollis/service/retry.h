#pragma once

#include <kj/async.h>
#include <kj/timer.h>

#include <chrono>
#include <functional>
#include <memory>

#include "common/error.h"
#include "hollis/metrics/metrics_server.h"

namespace hollis::service {

// Runs `operation` now; when it fails, keeps running it again every `interval` on the event loop
// (a task in `tasks`) until it succeeds, logging each failure before the wait. Loop thread.
void Retry(std::function<common::Status()> operation, std::chrono::seconds interval,
           kj::Timer& timer, kj::TaskSet& tasks);

inline constexpr int kMetricsServerAttempts = 181;
inline constexpr std::chrono::seconds kMetricsServerRetryInterval{5};

using MetricsServerFactory =
    std::function<common::Result<std::unique_ptr<metrics::MetricsServer>>()>;
using SleepFn = std::function<void(std::chrono::seconds)>;

// Creates the metrics server, which fails while the host's region cannot be read: up to 181
// attempts, 5 seconds apart. After the last failure the error is the fatal line to end with.
// Blocks the calling thread while it sleeps; it runs before any socket is served.
common::Result<std::unique_ptr<metrics::MetricsServer>> CreateMetricsServerWithRetry(
    const MetricsServerFactory& create, const SleepFn& sleep);

}  // namespace hollis::service
