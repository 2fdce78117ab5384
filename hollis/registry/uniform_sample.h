#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace hollis::registry {

inline constexpr size_t kReservoirSize = 1000;

// A uniform reservoir of at most 1000 of the values offered. Thread-safe.
class UniformSample final {
 public:
  // `random(n)` draws uniformly from 0 to n - 1.
  using RandomFn = std::function<uint64_t(uint64_t)>;
  explicit UniformSample(RandomFn random = nullptr);

  void Update(int64_t value);
  double Mean() const;
  // Interpolated percentiles, one per fraction (0 when empty).
  std::vector<double> Percentiles(const std::vector<double>& fractions) const;
  uint64_t Count() const;

 private:
  mutable std::mutex mutex_;
  RandomFn random_;
  uint64_t count_ = 0;
  mutable std::vector<int64_t> values_;
};

}  // namespace hollis::registry
