#pragma once

#include <chrono>

#include "common/clock.h"

namespace skelmer {

// The overall time limit of a loop that polls once a second for `rounds` rounds. Each round may
// take as long again as its sleep (a slow status command, a slow file system), no more: past
// that the loop ends, however many rounds are left, so that a command that hangs until its own
// deadline on every round cannot stretch the loop to hours.
class PollDeadline final {
 public:
  PollDeadline(const common::Clock& clock, int rounds)
      : clock_(clock), end_(clock.SteadyNow() + BudgetFor(rounds)) {}

  bool Passed() const { return clock_.SteadyNow() >= end_; }

  static std::chrono::seconds BudgetFor(int rounds) { return std::chrono::seconds(2 * rounds); }

 private:
  const common::Clock& clock_;
  std::chrono::steady_clock::time_point end_;
};

}  // namespace skelmer
