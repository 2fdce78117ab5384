/*
 * Implements a clock whose sleeps return at once, after moving wall and steady time forward
 * together under one mutex. SleepFor can also request a stop on a stored source once a set number
 * of sleeps has passed, and it can call a test hook. Both the stop and the hook run after the lock
 * is released, so the hook may call back into the clock.
 */
#include "testing/fake_clock.h"

#include <utility>

namespace testing_support {

using namespace std::chrono;

FakeClock::FakeClock() : FakeClock(system_clock::time_point(seconds(1704067200))) {}

FakeClock::FakeClock(system_clock::time_point start)
    : wall_(start), steady_(steady_clock::time_point(hours(1000))) {}

system_clock::time_point FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

steady_clock::time_point FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

bool FakeClock::SleepFor(nanoseconds d, std::stop_token stop) {
  std::function<void(nanoseconds)> onSleep;
  bool fire = false;
  std::stop_source source{std::nostopstate};
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    // The duration is recorded even when a stop was already requested, but time does not advance.
    if (stop.stop_requested()) return false;
    wall_ += duration_cast<system_clock::duration>(d);
    steady_ += duration_cast<steady_clock::duration>(d);
    if (stopAfter_ && --*stopAfter_ == 0) {
      stopAfter_.reset();
      fire = true;
      source = stopSource_;
    }
    onSleep = onSleep_;
  }
  if (onSleep) onSleep(d);
  // With n = 2, the first sleep leaves the count at 1. The second sleep reaches 0 and fires, and
  // it returns false when `stop` comes from that source.
  if (fire) source.request_stop();
  return !stop.stop_requested();
}

void FakeClock::Advance(nanoseconds d) {
  std::lock_guard lock(mu_);
  wall_ += duration_cast<system_clock::duration>(d);
  steady_ += duration_cast<steady_clock::duration>(d);
}

std::vector<nanoseconds> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeClock::RequestStopAfterSleeps(std::size_t n, std::stop_source source) {
  std::lock_guard lock(mu_);
  stopAfter_ = n;
  stopSource_ = std::move(source);
}

void FakeClock::SetOnSleep(std::function<void(nanoseconds)> onSleep) {
  std::lock_guard lock(mu_);
  onSleep_ = std::move(onSleep);
}

}  // namespace testing_support
