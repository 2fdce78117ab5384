#include "brantle/runtime/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brantle {
namespace {

TEST(WaitGroupRun, CountsTheWorkOnlyWhileItLives) {
  WaitGroup wg;
  std::atomic<bool> waited{false};
  std::thread waiter;
  {
    WaitGroupRun running(wg);
    waiter = std::thread([&] {
      wg.Wait();
      waited = true;
    });
    // Wait() cannot return while the run is alive; the run ends when this scope does.
    EXPECT_FALSE(waited.load());
  }
  waiter.join();
  EXPECT_TRUE(waited.load());
}

}  // namespace
}  // namespace brantle
