/*
 * Two retry helpers. Retry runs a status-returning operation once. If that fails, it hands a
 * timer-driven chain to a kj TaskSet, which reruns the operation every interval until it returns
 * ok. CreateMetricsServerWithRetry loops synchronously over a factory and sleeps through an
 * injected function between attempts. The async path keeps the operation in a shared_ptr so that
 * each chained continuation can still call it after Retry has returned.
 */
#include "hollis/service/retry.h"

#include "common/log/logger.h"

namespace hollis::service {
namespace {

// Each failure logs, waits one interval and recurses into a fresh continuation. The chain
// therefore resolves only when the operation succeeds. The timer is captured by reference, so it
// must outlive the task.
kj::Promise<void> RetryLater(std::shared_ptr<std::function<common::Status()>> operation,
                             std::chrono::seconds interval, kj::Timer& timer, common::Error error) {
  common::log::Logf(
      "Error starting server selector config montioring. Will try again in {} seconds: {}.",
      interval.count(), error.message());
  return timer.afterDelay(interval.count() * kj::SECONDS)
      .then([operation, interval, &timer]() -> kj::Promise<void> {
        common::Status status = (*operation)();
        if (status.ok()) return kj::READY_NOW;
        return RetryLater(operation, interval, timer, status.error());
      });
}

}  // namespace

void Retry(std::function<common::Status()> operation, std::chrono::seconds interval,
           kj::Timer& timer, kj::TaskSet& tasks) {
  // The first attempt is synchronous, so an immediate success adds no task and logs nothing.
  common::Status status = operation();
  if (status.ok()) return;
  tasks.add(RetryLater(std::make_shared<std::function<common::Status()>>(std::move(operation)),
                       interval, timer, status.error()));
}

common::Result<std::unique_ptr<metrics::MetricsServer>> CreateMetricsServerWithRetry(
    const MetricsServerFactory& create, const SleepFn& sleep) {
  // retry counts from 0. With 181 attempts, retries 0 to 180 run, but sleeps follow only retries 0
  // to 179, because the break at retry 180 comes before the sleep.
  for (int retry = 0;; ++retry) {
    auto server = create();
    if (server) return server;
    common::log::Logf("Failed to create metrics server: {}", server.error().message());
    if (retry >= kMetricsServerAttempts - 1) break;
    common::log::Logf(
        "The next attempt to fetch the region info will happen in {} seconds. Retry counter: {}.",
        kMetricsServerRetryInterval.count(), retry);
    sleep(kMetricsServerRetryInterval);
  }
  // The reported time counts only sleeps: (181 - 1) * 5 = 900 seconds. Time spent inside create is
  // not included.
  return common::Error(
      fmt::format("Still failing to load the region info after {} seconds. Hollis will abort.",
                  (kMetricsServerAttempts - 1) * kMetricsServerRetryInterval.count()));
}

}  // namespace hollis::service
