/*
 * Tests BlockingPool against a real KJ event loop. Results must come back from another thread, and
 * the loop must keep running other work while a job blocks. A thrown std::exception must become a
 * rejection carrying its text, and a job whose promise is dropped must still run before the pool
 * is destroyed.
 */
#include "hollis/loop/blocking_pool.h"

#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

namespace hollis::loop {
namespace {

TEST(BlockingPoolTest, ResultComesBackToTheLoop) {
  auto io = kj::setupAsyncIo();
  BlockingPool pool(2);
  auto loopThread = std::this_thread::get_id();
  std::thread::id workThread;
  auto value = pool.Run<std::string>([&workThread]() {
                     workThread = std::this_thread::get_id();
                     return std::string("done");
                   })
                   .wait(io.waitScope);
  EXPECT_EQ(value, "done");
  // The work ran off the loop thread, yet the promise still resolved on this one.
  EXPECT_NE(workThread, loopThread);
}

// The loop keeps running other work while a job blocks.
TEST(BlockingPoolTest, LoopStaysLiveWhileWorkBlocks) {
  auto io = kj::setupAsyncIo();
  BlockingPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto blocked = pool.Run<int>([released]() {
    released.wait();
    return 7;
  });
  bool otherRan = false;
  // This completes while the only worker is blocked, so the loop was not held up.
  kj::evalLater([&otherRan]() { otherRan = true; }).wait(io.waitScope);
  EXPECT_TRUE(otherRan);
  // Without the release the job would never finish, and the pool's destructor would block in join.
  release.set_value();
  EXPECT_EQ(blocked.wait(io.waitScope), 7);
}

TEST(BlockingPoolTest, ExceptionBecomesRejection) {
  auto io = kj::setupAsyncIo();
  BlockingPool pool(1);
  // The std::runtime_error is caught in JobOf::Run and becomes a FAILED kj::Exception carrying its
  // text.
  auto promise = pool.Run<void>([]() { throw std::runtime_error("disk gone"); });
  try {
    promise.wait(io.waitScope);
    FAIL() << "expected a rejection";
  } catch (const kj::Exception& e) {
    EXPECT_NE(std::string(e.getDescription().cStr()).find("disk gone"), std::string::npos);
  }
}

TEST(BlockingPoolTest, DroppedPromiseLetsWorkFinish) {
  auto io = kj::setupAsyncIo();
  std::atomic<bool> ran{false};
  {
    BlockingPool pool(1);
    {
      // The promise goes out of scope at once, but the job stays queued.
      auto dropped = pool.Run<void>([&ran]() { ran = true; });
    }
  }  // the pool's destructor drains the queue
  // The destructor lets the worker drain the queue before joining, so the job has run.
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace hollis::loop
