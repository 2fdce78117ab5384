#include <csignal>

#include "hollis/service/service.h"

int main() {
  // A component that hangs up mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
#ifdef HOLLIS_QUICK_METRICS_FOR_TESTS
  // The test build uploads metrics every few seconds instead of hourly.
  hollis::service::RunOptions options;
  options.metricsTiming.interval = std::chrono::seconds(3);
  options.metricsTiming.initialDelayBound = std::chrono::seconds(1);
  options.metricsTiming.cpuMeasurement = std::chrono::milliseconds(100);
  return hollis::service::Run(options);
#else
  return hollis::service::Run();
#endif
}
