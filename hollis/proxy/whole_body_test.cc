#include "hollis/proxy/whole_body.h"

#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/timer.h>

#include <memory>

namespace hollis::proxy {
namespace {

class WholeBodyTest : public ::testing::Test {
 protected:
  // Reads what `bytes` holds (then the end) with the given limit.
  WholeBody Read(const std::string& bytes, uint64_t limit) {
    auto pipe = kj::newOneWayPipe();
    auto write = pipe.out->write(bytes.data(), bytes.size())
                     .then([&pipe]() { pipe.out = nullptr; })
                     .eagerlyEvaluate(nullptr);
    return ReadWholeBody(*pipe.in, limit, budget_, timer_, 10 * kj::SECONDS).wait(ws_);
  }

  // Held by pointer: their destructors may throw, a test fixture's may not.
  std::unique_ptr<kj::EventLoop> loop_ = std::make_unique<kj::EventLoop>();
  std::unique_ptr<kj::WaitScope> scope_ = std::make_unique<kj::WaitScope>(*loop_);
  kj::WaitScope& ws_ = *scope_;
  std::unique_ptr<kj::TimerImpl> clock_ =
      std::make_unique<kj::TimerImpl>(kj::origin<kj::TimePoint>());
  kj::TimerImpl& timer_ = *clock_;
  BodyBudget budget_{100};
};

TEST_F(WholeBodyTest, SizeDecidesAndTheBudgetIsKept) {
  WholeBody ok = Read(std::string(60, 'a'), 80);
  EXPECT_EQ(ok.outcome, WholeBody::Outcome::kRead);
  EXPECT_EQ(ok.bytes.size(), 60u);
  // 60 bytes are held: a second body of 60 passes the budget of 100.
  EXPECT_EQ(Read(std::string(60, 'b'), 80).outcome, WholeBody::Outcome::kOverBudget);
  EXPECT_EQ(Read(std::string(81, 'c'), 80).outcome, WholeBody::Outcome::kTooLarge);
  budget_.Give(ok.bytes.size());
  EXPECT_EQ(Read(std::string(80, 'd'), 80).outcome, WholeBody::Outcome::kRead);
}

TEST_F(WholeBodyTest, BodyThatDoesNotArriveInTimeIsRefused) {
  auto pipe = kj::newOneWayPipe();
  auto read = ReadWholeBody(*pipe.in, 80, budget_, timer_, 10 * kj::SECONDS);
  auto written = pipe.out->write("abc", 3);
  written.wait(ws_);
  timer_.advanceTo(timer_.now() + 11 * kj::SECONDS);
  WholeBody late = read.wait(ws_);
  EXPECT_EQ(late.outcome, WholeBody::Outcome::kUnreadable);
  EXPECT_EQ(late.error, "the request body did not arrive in time");
  // What had arrived went back to the budget.
  EXPECT_TRUE(budget_.Take(100));
}

}  // namespace
}  // namespace hollis::proxy
