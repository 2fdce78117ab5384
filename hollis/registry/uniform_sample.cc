/*
 * Keeps a fixed-size random sample of a stream of int64 values under one mutex, from which Mean
 * and Percentiles are computed. Count reports every value offered, not only those kept. Update
 * fills the reservoir up to kReservoirSize, then overwrites a randomly drawn slot, so each value
 * seen so far is equally likely to be in the sample.
 */
#include "hollis/registry/uniform_sample.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace hollis::registry {

UniformSample::UniformSample(RandomFn random) : random_(std::move(random)) {
  if (!random_) {
    // Each thread seeds its own generator once. When Update calls this, n is the count of values
    // seen, which is at least kReservoirSize + 1.
    random_ = [](uint64_t n) {
      thread_local std::mt19937_64 gen{std::random_device{}()};
      return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
    };
  }
}

void UniformSample::Update(int64_t value) {
  std::lock_guard lock(mutex_);
  ++count_;
  if (values_.size() < kReservoirSize) {
    values_.push_back(value);
    return;
  }
  // The draw runs from 0 to count_ - 1, so the new value is kept with chance 1000 / count_, in the
  // slot drawn. For example, the 4000th value is kept with chance 1000 in 4000.
  uint64_t r = random_(count_);
  if (r < kReservoirSize) values_[r] = value;
}

double UniformSample::Mean() const {
  std::lock_guard lock(mutex_);
  if (values_.empty()) return 0;
  double sum = 0;
  for (int64_t v : values_) sum += static_cast<double>(v);
  return sum / static_cast<double>(values_.size());
}

std::vector<double> UniformSample::Percentiles(const std::vector<double>& fractions) const {
  std::lock_guard lock(mutex_);
  std::vector<double> out(fractions.size(), 0.0);
  if (values_.empty()) return out;
  // Sorting in place is allowed because values_ is mutable, and slot order means nothing to
  // Update.
  std::sort(values_.begin(), values_.end());
  const double n = static_cast<double>(values_.size());
  for (size_t i = 0; i < fractions.size(); ++i) {
    // The position is the one-based rank (n + 1) * p. With n = 4 and p = 0.5, pos is 2.5, so the
    // result lies halfway between the 2nd and 3rd smallest values.
    double pos = (n + 1) * fractions[i];
    if (pos < 1) {
      out[i] = static_cast<double>(values_.front());
    } else if (pos >= n) {
      out[i] = static_cast<double>(values_.back());
    } else {
      double lower = static_cast<double>(values_[static_cast<size_t>(pos) - 1]);
      double upper = static_cast<double>(values_[static_cast<size_t>(pos)]);
      out[i] = lower + (upper - lower) * (pos - std::floor(pos));
    }
  }
  return out;
}

uint64_t UniformSample::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace hollis::registry
