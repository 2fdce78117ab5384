#include "hollis/server/event_queue.h"

#include <gtest/gtest.h>
#include <kj/async.h>

#include <string>
#include <vector>

namespace hollis::server {
namespace {

Event Numbered(int n) {
  Event event;
  event.Action = kCommandEvent;
  event.Data = std::to_string(n);
  return event;
}

std::string TakeNow(EventQueue& queue, kj::WaitScope& ws) {
  auto next = queue.Take().wait(ws);
  KJ_IF_MAYBE (event, next) {
    return event->Data;
  }
  return "<closed>";
}

class EventQueueTest : public ::testing::Test {
 protected:
  ~EventQueueTest() noexcept override = default;
  kj::EventLoop loop_;
  kj::WaitScope ws_{loop_};
};

TEST_F(EventQueueTest, KeepsOrderAndMakesProducersWaitWhenFull) {
  EventQueue queue(2);
  EXPECT_TRUE(queue.Put(Numbered(1)).wait(ws_));
  EXPECT_TRUE(queue.Put(Numbered(2)).wait(ws_));
  auto third = queue.Put(Numbered(3));
  auto fourth = queue.Put(Numbered(4));
  EXPECT_FALSE(third.poll(ws_));
  EXPECT_EQ(queue.waitingProducers(), 2u);

  EXPECT_EQ(TakeNow(queue, ws_), "1");
  ASSERT_TRUE(third.poll(ws_));
  EXPECT_TRUE(third.wait(ws_));
  EXPECT_FALSE(fourth.poll(ws_));
  EXPECT_EQ(TakeNow(queue, ws_), "2");
  EXPECT_TRUE(fourth.wait(ws_));
  EXPECT_EQ(TakeNow(queue, ws_), "3");
  EXPECT_EQ(TakeNow(queue, ws_), "4");
}

TEST_F(EventQueueTest, AWaitingConsumerGetsTheNextEvent) {
  EventQueue queue(1);
  auto next = queue.Take();
  EXPECT_FALSE(next.poll(ws_));
  EXPECT_TRUE(queue.Put(Numbered(7)).wait(ws_));
  auto event = next.wait(ws_);
  KJ_IF_MAYBE (e, event) {
    EXPECT_EQ(e->Data, "7");
  } else {
    ADD_FAILURE() << "no event";
  }
  EXPECT_EQ(queue.size(), 0u);
}

TEST_F(EventQueueTest, CloseWakesProducersAndTheConsumerAndCountsTheDropped) {
  EventQueue queue(1);
  EXPECT_TRUE(queue.Put(Numbered(1)).wait(ws_));
  auto waiting = queue.Put(Numbered(2));
  EXPECT_EQ(queue.Close(), 2u);
  EXPECT_FALSE(waiting.wait(ws_));
  EXPECT_EQ(TakeNow(queue, ws_), "<closed>");
  EXPECT_FALSE(queue.Put(Numbered(3)).wait(ws_));
  EXPECT_EQ(queue.Close(), 0u);

  EventQueue empty(1);
  auto consumer = empty.Take();
  empty.Close();
  EXPECT_TRUE(consumer.wait(ws_) == nullptr);
}

TEST_F(EventQueueTest, AProducerThatGaveUpIsSkipped) {
  EventQueue queue(1);
  EXPECT_TRUE(queue.Put(Numbered(1)).wait(ws_));
  { auto abandoned = queue.Put(Numbered(2)); }
  auto kept = queue.Put(Numbered(3));
  EXPECT_EQ(TakeNow(queue, ws_), "1");
  EXPECT_TRUE(kept.wait(ws_));
  EXPECT_EQ(TakeNow(queue, ws_), "3");
}

}  // namespace
}  // namespace hollis::server
