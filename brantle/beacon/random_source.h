#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace brantle::beacon {

// Randomness as a seam. Thread-safe.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A whole number drawn uniformly from [0, n); n must be above 0.
  virtual int64_t Intn(int64_t n) = 0;
};

// A pseudo-random generator under a lock.
class PrngRandomSource final : public RandomSource {
 public:
  explicit PrngRandomSource(int64_t seed) : engine_(static_cast<uint64_t>(seed)) {}
  int64_t Intn(int64_t n) override {
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

}  // namespace brantle::beacon
