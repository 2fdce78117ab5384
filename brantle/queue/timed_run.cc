#include "brantle/queue/timed_run.h"

#include <chrono>
#include <string>

#include "common/util/broker_utils.h"

namespace brantle::queue {

void RunTimed(packet::CommandRequestPacket& crp, WaitGroup& wg, common::Clock& clock,
              metrics::MetricsRecorder& metrics, std::string_view metricPrefix,
              const std::function<void()>& work) {
  WaitGroupRun running(wg);
  crp.cncComponentMemUsageBeforeRequestInKB = static_cast<int64_t>(common::util::GetMemUsage());
  crp.executeStartTime = common::util::GetCurrentEpochTime();
  const auto start = clock.SteadyNow();
  work();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.SteadyNow() - start);
  metrics.IncrementMetric(std::string(metricPrefix) + ".accumulatedRunTimeInSecond",
                          seconds.count());
  crp.executeEndTime = common::util::GetCurrentEpochTime();
}

}  // namespace brantle::queue
