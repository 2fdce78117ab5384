#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>

#include "brantle/runner/run_context.h"
#include "common/clock.h"

namespace brantle::scriptexec {

// Ends a script run: after `timeoutSeconds` one-second ticks of the monotonic clock it raises the
// time-exceeded flag and cancels the run; at `deadline` (wall clock) it ends the run as expired.
// Runs on a thread of its own from construction until Stop (or destruction), which also joins it. A
// timeout of 0 or less cancels at once, before the constructor returns.
class TimeoutWatcher final {
 public:
  TimeoutWatcher(common::Clock& clock, int64_t timeoutSeconds,
                 std::chrono::system_clock::time_point deadline, runner::RunContext& ctx,
                 runner::TimeExceeded& timeExceeded);
  ~TimeoutWatcher();
  TimeoutWatcher(const TimeoutWatcher&) = delete;
  TimeoutWatcher& operator=(const TimeoutWatcher&) = delete;

  void Stop();

 private:
  void run(std::stop_token stop);

  common::Clock& clock_;
  const int64_t timeoutSeconds_;
  const std::chrono::system_clock::time_point deadline_;
  runner::RunContext& ctx_;
  runner::TimeExceeded& timeExceeded_;
  std::stop_source stop_;
  std::thread thread_;
};

// The instant `expiry` seconds after the epoch, saturated to what the clock can hold.
std::chrono::system_clock::time_point ExpiryDeadline(int64_t expiry);

}  // namespace brantle::scriptexec
