/*
 * Drives CommandQueue on a manual KJ timer and checks ordering, empty answers, held polls woken by
 * Push, deadlines, abandoned polls and two polls racing for one document. Queued work runs only
 * when a test polls or waits on a promise.
 */
#include "tools/platform_sim/command_queue.h"

#include <gtest/gtest.h>
#include <kj/async.h>
#include <kj/timer.h>

namespace platform_sim {
namespace {

class CommandQueueTest : public ::testing::Test {
 protected:
  // The KJ members may throw from their destructors; a test fixture must not.
  ~CommandQueueTest() noexcept override {}

  // The loop runs only when a test polls a promise; time moves only through advance().
  void advance(kj::Duration d) { timer_.advanceTo(timer_.now() + d); }

  kj::EventLoop loop_;
  kj::WaitScope ws_{loop_};
  // The clock starts at the origin, so a 30-second wait means a deadline exactly 30 seconds after
  // it.
  kj::TimerImpl timer_{kj::origin<kj::TimePoint>()};
  CommandQueue queue_{timer_};
};

// Maps an empty answer to a marker that comparisons can show in failure messages.
std::string Value(std::optional<std::string> m) { return m.value_or("<none>"); }

TEST_F(CommandQueueTest, QueuedDocumentsComeOutInOrderAtOnce) {
  queue_.Push("a");
  queue_.Push("b");
  EXPECT_EQ(Value(queue_.Next(30 * kj::SECONDS).wait(ws_)), "a");
  EXPECT_EQ(Value(queue_.Next(0 * kj::SECONDS).wait(ws_)), "b");
  EXPECT_EQ(queue_.pending(), 0u);
}

TEST_F(CommandQueueTest, NoWaitAndNothingQueuedAnswersAtOnce) {
  EXPECT_EQ(Value(queue_.Next(0 * kj::SECONDS).wait(ws_)), "<none>");
}

TEST_F(CommandQueueTest, HeldPollGetsALaterDocument) {
  auto poll = queue_.Next(30 * kj::SECONDS);
  // poll() runs the loop until nothing more is ready and reports whether the promise resolved;
  // here it is false because the poll is held.
  EXPECT_FALSE(poll.poll(ws_));
  EXPECT_EQ(queue_.waiting(), 1u);
  advance(10 * kj::SECONDS);
  EXPECT_FALSE(poll.poll(ws_));
  queue_.Push("doc");
  ASSERT_TRUE(poll.poll(ws_));
  EXPECT_EQ(Value(poll.wait(ws_)), "doc");
  EXPECT_EQ(queue_.pending(), 0u);
  EXPECT_EQ(queue_.waiting(), 0u);
}

TEST_F(CommandQueueTest, HeldPollEndsEmptyAtItsDeadline) {
  auto poll = queue_.Next(30 * kj::SECONDS);
  advance(29 * kj::SECONDS);
  EXPECT_FALSE(poll.poll(ws_));
  advance(1 * kj::SECONDS);
  ASSERT_TRUE(poll.poll(ws_));
  EXPECT_EQ(Value(poll.wait(ws_)), "<none>");
}

TEST_F(CommandQueueTest, DocumentPushedAsTheDeadlinePassesIsNotLost) {
  auto poll = queue_.Next(5 * kj::SECONDS);
  EXPECT_FALSE(poll.poll(ws_));
  advance(5 * kj::SECONDS);  // the deadline fires ...
  queue_.Push("late");       // ... and a document arrives before the loop runs
  // Both the timer event and the wake-up are queued before the loop runs, and nextBefore looks at
  // documents before the deadline, so the document wins.
  EXPECT_EQ(Value(poll.wait(ws_)), "late");
}

TEST_F(CommandQueueTest, AbandonedPollLeavesTheDocumentForTheNext) {
  {
    auto gone = queue_.Next(30 * kj::SECONDS);
    EXPECT_FALSE(gone.poll(ws_));
  }
  // The dropped promise made its fulfiller stop waiting, so it is not counted even though it still
  // sits in the list.
  EXPECT_EQ(queue_.waiting(), 0u);
  queue_.Push("kept");
  EXPECT_EQ(queue_.pending(), 1u);
  EXPECT_EQ(Value(queue_.Next(0 * kj::SECONDS).wait(ws_)), "kept");
}

TEST_F(CommandQueueTest, OneDocumentServesOneOfTwoPolls) {
  auto first = queue_.Next(30 * kj::SECONDS);
  auto second = queue_.Next(30 * kj::SECONDS);
  EXPECT_FALSE(first.poll(ws_));
  EXPECT_FALSE(second.poll(ws_));
  EXPECT_EQ(queue_.waiting(), 2u);
  queue_.Push("only");
  bool firstDone = first.poll(ws_);
  bool secondDone = second.poll(ws_);
  // Push wakes both polls. The first to run takes the document and the other re-registers, which
  // is why one poll still counts as waiting.
  ASSERT_NE(firstDone, secondDone);  // exactly one poll got it
  auto& winner = firstDone ? first : second;
  auto& other = firstDone ? second : first;
  EXPECT_EQ(Value(winner.wait(ws_)), "only");
  EXPECT_EQ(queue_.waiting(), 1u);
  advance(30 * kj::SECONDS);
  EXPECT_EQ(Value(other.wait(ws_)), "<none>");
}

}  // namespace
}  // namespace platform_sim
