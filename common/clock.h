#pragma once

#include <chrono>
#include <stop_token>

namespace common {

// Time as a seam: wall time, monotonic time and cancellable waiting. Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
  // Waits for `d`, or less when `stop` is requested. True when the whole wait elapsed.
  virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override;
};

}  // namespace common
