/*
 * Tests the packet queue's order, its single not-empty token and how a stop ends its waits,
 * including appends and stops made from another thread.
 */
#include "brantle/queue/crp_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace brantle::queue {
namespace {

CRPQueue::Item Packet(std::string id) {
  auto crp = std::make_unique<packet::CommandRequestPacket>();
  crp->invocationID = std::move(id);
  return crp;
}

TEST(CRPQueue, TwoAppendsBackToBackAreBothPoppedInOrder) {
  CRPQueue q;
  q.Append(Packet("a"));
  q.Append(Packet("b"));
  EXPECT_EQ(q.Length(), 2u);

  // A stop source that is never triggered gives a token whose waits end only through the flag.
  std::stop_source never;
  ASSERT_TRUE(q.WaitNotEmpty(never.get_token()));
  auto first = q.Pop();
  EXPECT_EQ(first->invocationID, "a");
  EXPECT_EQ(q.Length(), 1u);
  // The pop left an item behind, so the token is there again.
  ASSERT_TRUE(q.WaitNotEmpty(never.get_token()));
  auto second = q.Pop();
  EXPECT_EQ(second->invocationID, "b");
  EXPECT_EQ(q.Length(), 0u);
  // The last pop left the queue empty and so did not re-arm the flag.
  EXPECT_FALSE(q.PollNotEmpty());
}

TEST(CRPQueue, NotificationHoldsOneTokenWithoutDuplicates) {
  CRPQueue q;
  q.Append(Packet("a"));
  q.Append(Packet("b"));
  q.Append(Packet("c"));
  // Three appends leave one token: the first poll takes it and the second finds none.
  EXPECT_TRUE(q.PollNotEmpty());
  EXPECT_FALSE(q.PollNotEmpty());
}

TEST(CRPQueue, StopEndsTheWaitsAndWinsOverAToken) {
  CRPQueue q;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(q.WaitNotEmpty(stop.get_token()));
  EXPECT_EQ(q.Pop(stop.get_token()), nullptr);
  q.Append(Packet("a"));
  // An item is present but the stop was already requested, so the wait still reports false and the
  // token stays set.
  EXPECT_FALSE(q.WaitNotEmpty(stop.get_token()));
  EXPECT_TRUE(q.PollNotEmpty());
}

TEST(CRPQueue, WaitingListenerWakesOnAppendFromAnotherThread) {
  CRPQueue q;
  std::stop_source never;
  std::thread producer([&q] { q.Append(Packet("late")); });
  // Whether the producer runs before or after the wait begins, the flag set by Append ends the
  // wait.
  ASSERT_TRUE(q.WaitNotEmpty(never.get_token()));
  EXPECT_EQ(q.Pop()->invocationID, "late");
  producer.join();
}

TEST(CRPQueue, StopFromAnotherThreadEndsAWait) {
  CRPQueue q;
  std::stop_source stop;
  std::thread stopper([&stop] { stop.request_stop(); });
  EXPECT_FALSE(q.WaitNotEmpty(stop.get_token()));
  stopper.join();
}

}  // namespace
}  // namespace brantle::queue
