#include "common/clock.h"

#include <condition_variable>
#include <mutex>

namespace common {

std::chrono::system_clock::time_point RealClock::Now() const {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point RealClock::SteadyNow() const {
  return std::chrono::steady_clock::now();
}

bool RealClock::SleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // wait_for with a stop token returns the predicate's value: false unless stop was requested.
  return !cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace common
