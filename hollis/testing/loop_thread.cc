/*
 * Starts a thread that owns a KJ event loop and publishes its I/O context, executor and stop
 * fulfiller. The loop then blocks until the destructor fulfils the stop promise and joins the
 * thread.
 */
#include "hollis/testing/loop_thread.h"

namespace hollis::testing {

LoopThread::LoopThread() {
  std::promise<void> ready;
  thread_ = std::thread([this, &ready]() {
    auto io = kj::setupAsyncIo();
    auto stop = kj::newPromiseAndCrossThreadFulfiller<void>();
    io_ = &io;
    executor_ = kj::getCurrentThreadExecutor().addRef();
    stop_ = kj::mv(stop.fulfiller);
    ready.set_value();
    stop.promise.wait(io.waitScope);
  });
  ready.get_future().wait();
}

LoopThread::~LoopThread() noexcept {
  stop_->fulfill();
  thread_.join();
}

}  // namespace hollis::testing
