#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/clock.h"

namespace testing_support {

// A clock that never waits: SleepFor records the requested duration, moves both times forward by
// it and returns at once. Thread-safe.
class FakeClock final : public common::Clock {
 public:
  // Starts at 2024-01-01 00:00:00 UTC (wall) and an arbitrary monotonic origin.
  FakeClock();
  explicit FakeClock(std::chrono::system_clock::time_point start);

  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;
  // False (without advancing) when `stop` is already requested, or when the stop hook fires on
  // this sleep.
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override;

  void Advance(std::chrono::nanoseconds d);
  // Every duration SleepFor was asked for, in call order.
  std::vector<std::chrono::nanoseconds> Sleeps() const;
  // Requests stop on `source` during the `n`-th sleep from now (n >= 1); that sleep returns false.
  void RequestStopAfterSleeps(std::size_t n, std::stop_source source);
  // Called (outside the clock's lock) after each recorded sleep, with its duration.
  void SetOnSleep(std::function<void(std::chrono::nanoseconds)> onSleep);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::optional<std::size_t> stopAfter_;
  std::stop_source stopSource_{std::nostopstate};
  std::function<void(std::chrono::nanoseconds)> onSleep_;
};

}  // namespace testing_support
