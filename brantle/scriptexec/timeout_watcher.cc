/*
 * Enforces a script run's time limit and expiry from a background thread. The constructor deals
 * with a limit that is already spent or a deadline that has already passed without starting a
 * thread. Otherwise, run wakes on whichever comes first: the next one-second tick of the monotonic
 * clock or the wall-clock deadline. It counts ticks until the limit is reached, and stops early
 * when Stop is called or the run's own token fires.
 */
#include "brantle/scriptexec/timeout_watcher.h"

#include <algorithm>
#include <limits>

namespace brantle::scriptexec {

using namespace std::chrono;

// Saturates instead of overflowing. If the clock counts nanoseconds, perSecond is 1e9 and
// maxSeconds is about 9.22e9, so any larger expiry maps to time_point::max().
system_clock::time_point ExpiryDeadline(int64_t expiry) {
  using Rep = system_clock::duration::rep;
  constexpr auto perSecond = duration_cast<system_clock::duration>(seconds(1)).count();
  constexpr int64_t maxSeconds = std::numeric_limits<Rep>::max() / perSecond;
  if (expiry >= maxSeconds) return system_clock::time_point::max();
  if (expiry <= -maxSeconds) return system_clock::time_point::min();
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(expiry)));
}

TimeoutWatcher::TimeoutWatcher(common::Clock& clock, int64_t timeoutSeconds,
                               system_clock::time_point deadline, runner::RunContext& ctx,
                               runner::TimeExceeded& timeExceeded)
    : clock_(clock),
      timeoutSeconds_(timeoutSeconds),
      deadline_(deadline),
      ctx_(ctx),
      timeExceeded_(timeExceeded) {
  // A zero or negative limit is reported as time exceeded, and no thread is started.
  if (timeoutSeconds_ <= 0) {
    timeExceeded_.Put();
    ctx_.Cancel(runner::ContextError::kCanceled);
    return;
  }
  // A deadline already past ends the run as expired without raising the time-exceeded flag.
  if (clock_.Now() >= deadline_) {
    ctx_.Cancel(runner::ContextError::kDeadlineExceeded);
    return;
  }
  // The thread starts last so that it sees every member set; it captures this, so Stop must join
  // before the object goes away, which the destructor ensures.
  thread_ = std::thread([this] { run(stop_.get_token()); });
}

TimeoutWatcher::~TimeoutWatcher() { Stop(); }

void TimeoutWatcher::Stop() {
  stop_.request_stop();
  // No thread was started on the early-return paths, so there is nothing to join.
  if (thread_.joinable()) thread_.join();
}

void TimeoutWatcher::run(std::stop_token stop) {
  // The run ending for another reason (shutdown) ends the watcher too.
  std::stop_callback onRunEnd(ctx_.token(), [this] { stop_.request_stop(); });
  int64_t ticks = 0;
  // The limit counts on the monotonic clock, so a step of the wall clock neither shortens nor
  // lengthens it; the expiry is an instant of the wall clock.
  auto nextTick = clock_.SteadyNow() + seconds(1);
  while (!stop.stop_requested()) {
    // The deadline is checked before the tick, so when both fall due together the run ends as
    // expired.
    const auto untilDeadline = deadline_ - clock_.Now();
    if (untilDeadline <= system_clock::duration::zero()) {
      ctx_.Cancel(runner::ContextError::kDeadlineExceeded);
      return;
    }
    const auto untilTick = nextTick - clock_.SteadyNow();
    if (untilTick <= steady_clock::duration::zero()) {
      // nextTick advances by exactly one second rather than from now, so late wake-ups do not add
      // drift; with a limit of 3 the cancel comes at the third tick, about 3 s after start.
      nextTick += seconds(1);
      if (++ticks >= timeoutSeconds_) {
        timeExceeded_.Put();
        ctx_.Cancel(runner::ContextError::kCanceled);
        return;
      }
      continue;
    }
    // Sleeps only until the sooner of the next tick and the deadline, and returns early on a stop
    // request.
    clock_.SleepFor(
        std::min(duration_cast<nanoseconds>(untilTick), duration_cast<nanoseconds>(untilDeadline)),
        stop);
  }
}

}  // namespace brantle::scriptexec
