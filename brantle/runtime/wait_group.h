#pragma once

#include <condition_variable>
#include <mutex>

namespace brantle {

// Counts running work (script executions and their watchers) so shutdown can wait for it.
// Thread-safe.
class WaitGroup final {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ <= 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

// Counts one piece of work as running for as long as this lives.
class WaitGroupRun final {
 public:
  explicit WaitGroupRun(WaitGroup& wg) : wg_(wg) { wg_.Add(); }
  ~WaitGroupRun() { wg_.Done(); }
  WaitGroupRun(const WaitGroupRun&) = delete;
  WaitGroupRun& operator=(const WaitGroupRun&) = delete;

 private:
  WaitGroup& wg_;
};

}  // namespace brantle
