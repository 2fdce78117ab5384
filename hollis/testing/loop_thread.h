#pragma once

#include <kj/async-io.h>

#include <future>
#include <thread>

namespace hollis::testing {

// A KJ event loop on a thread of its own, for tests whose clients block on their calls.
class LoopThread final {
 public:
  LoopThread();
  ~LoopThread() noexcept;
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs `f` on the loop thread and waits for it (and for its promise, if it returns one).
  template <typename F>
  auto Run(F&& f) {
    return executor_->executeSync(std::forward<F>(f));
  }

  // From a thread with an event loop of its own: the result arrives as a promise on that loop,
  // which keeps serving (e.g. a client's callbacks) while it waits.
  template <typename F>
  auto RunAsync(F&& f) {
    return executor_->executeAsync(std::forward<F>(f));
  }

  // Loop thread only.
  kj::AsyncIoContext& io() { return *io_; }

 private:
  std::thread thread_;
  kj::AsyncIoContext* io_ = nullptr;
  kj::Own<const kj::Executor> executor_;
  kj::Own<kj::CrossThreadPromiseFulfiller<void>> stop_;
};

}  // namespace hollis::testing
