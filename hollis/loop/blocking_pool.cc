/*
 * A fixed set of threads takes jobs from a mutex-guarded deque. enqueue wakes one worker. The
 * destructor sets stopping_ and wakes all of them. A worker exits only when it finds the queue
 * empty, so queued jobs still run before the join.
 */
#include "hollis/loop/blocking_pool.h"

namespace hollis::loop {

BlockingPool::BlockingPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { workerLoop(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::enqueue(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void BlockingPool::workerLoop() {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Reached with an empty queue only when stopping_ is set; a non-empty queue keeps the worker
      // running even while stopping.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job->Run();
  }
}

}  // namespace hollis::loop
