/*
 * Drives EventQueue on a real kj event loop. Each test puts numbered events, uses poll to check
 * whether a producer's promise has resolved yet, takes events with TakeNow, and checks order,
 * admission results, waiting counts and byte totals. The cases cover order under a count limit,
 * hand-off to a waiting consumer, Close, abandoned producers, the byte budget and the bounds on
 * waiting producers.
 */
#include "hollis/server/event_queue.h"

#include <gtest/gtest.h>
#include <kj/async.h>

#include <string>
#include <vector>

namespace hollis::server {
namespace {

// Data is the number followed by the padding spaces, so the event's size is its digits plus the
// padding. For example, Numbered(1, 600) is 601 bytes.
Event Numbered(int n, std::size_t padding = 0) {
  Event event;
  event.Action = kCommandEvent;
  event.Data = std::to_string(n) + std::string(padding, ' ');
  return event;
}

constexpr Admission kQueued = Admission::kQueued;
constexpr Admission kDropped = Admission::kDropped;
constexpr Admission kRefused = Admission::kRefused;

// Waits for the next event and strips the padding by cutting at the first space. An event without
// padding comes back whole.
std::string TakeNow(EventQueue& queue, kj::WaitScope& ws) {
  auto next = queue.Take().wait(ws);
  KJ_IF_MAYBE (event, next) {
    return event->Data.substr(0, event->Data.find(' '));
  }
  return "<closed>";
}

class EventQueueTest : public ::testing::Test {
 protected:
  ~EventQueueTest() noexcept override = default;
  // loop_ is declared before ws_, so it is built first and outlives the wait scope built on it.
  kj::EventLoop loop_;
  kj::WaitScope ws_{loop_};
};

TEST_F(EventQueueTest, KeepsOrderAndMakesProducersWaitWhenFull) {
  EventQueue queue(2);
  EXPECT_EQ(queue.Put(Numbered(1)).wait(ws_), kQueued);
  EXPECT_EQ(queue.Put(Numbered(2)).wait(ws_), kQueued);
  // Capacity 2 has been reached, so these two producers park in arrival order.
  auto third = queue.Put(Numbered(3));
  auto fourth = queue.Put(Numbered(4));
  EXPECT_FALSE(third.poll(ws_));
  EXPECT_EQ(queue.waitingProducers(), 2u);

  EXPECT_EQ(TakeNow(queue, ws_), "1");
  // Taking event 1 frees one slot, which admits event 3 but not event 4.
  ASSERT_TRUE(third.poll(ws_));
  EXPECT_EQ(third.wait(ws_), kQueued);
  EXPECT_FALSE(fourth.poll(ws_));
  EXPECT_EQ(TakeNow(queue, ws_), "2");
  EXPECT_EQ(fourth.wait(ws_), kQueued);
  EXPECT_EQ(TakeNow(queue, ws_), "3");
  EXPECT_EQ(TakeNow(queue, ws_), "4");
}

TEST_F(EventQueueTest, AWaitingConsumerGetsTheNextEvent) {
  EventQueue queue(1);
  auto next = queue.Take();
  EXPECT_FALSE(next.poll(ws_));
  EXPECT_EQ(queue.Put(Numbered(7)).wait(ws_), kQueued);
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
  EXPECT_EQ(queue.Put(Numbered(1)).wait(ws_), kQueued);
  // This parks behind event 1, since capacity is 1.
  auto waiting = queue.Put(Numbered(2));
  // Close returns the queued event first, then the parked one.
  auto dropped = queue.Close();
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].Data, "1");
  EXPECT_EQ(dropped[1].Data, "2");
  EXPECT_EQ(waiting.wait(ws_), kDropped);
  EXPECT_EQ(TakeNow(queue, ws_), "<closed>");
  // After Close, Put resolves at once as dropped, and a second Close returns nothing.
  EXPECT_EQ(queue.Put(Numbered(3)).wait(ws_), kDropped);
  EXPECT_TRUE(queue.Close().empty());

  EventQueue empty(1);
  auto consumer = empty.Take();
  empty.Close();
  // A Take that was waiting on an empty queue resolves with no event when the queue closes.
  EXPECT_TRUE(consumer.wait(ws_) == nullptr);
}

TEST_F(EventQueueTest, AProducerThatGaveUpIsSkipped) {
  EventQueue queue(1);
  EXPECT_EQ(queue.Put(Numbered(1)).wait(ws_), kQueued);
  { auto abandoned = queue.Put(Numbered(2)); }
  // Its event left the line at once.
  EXPECT_EQ(queue.waitingProducers(), 0u);
  // The abandoned promise was destroyed at the end of its block, so this producer is first in
  // line.
  auto kept = queue.Put(Numbered(3));
  EXPECT_EQ(TakeNow(queue, ws_), "1");
  EXPECT_EQ(kept.wait(ws_), kQueued);
  EXPECT_EQ(TakeNow(queue, ws_), "3");
  EXPECT_EQ(queue.size(), 0u);
}

TEST_F(EventQueueTest, ProducersWaitPastTheByteBudgetAndALoneLargeEventStillPasses) {
  EventQueue queue(QueueLimits{.capacity = 100, .byteBudget = 1000});
  EXPECT_EQ(queue.Put(Numbered(1, 600)).wait(ws_), kQueued);
  // 601 bytes queued plus 601 more passes the 1000-byte budget, so this waits even though capacity
  // is 100.
  auto second = queue.Put(Numbered(2, 600));
  EXPECT_FALSE(second.poll(ws_));
  EXPECT_EQ(TakeNow(queue, ws_), "1");
  EXPECT_EQ(second.wait(ws_), kQueued);
  EXPECT_EQ(TakeNow(queue, ws_), "2");
  // Larger than the whole budget: it goes in once the queue is empty.
  EXPECT_EQ(queue.Put(Numbered(3, 5000)).wait(ws_), kQueued);
  // The queue was empty, so hasRoom lets this 5001-byte event in past the budget.
  EXPECT_GT(queue.bytes(), 5000u);
  EXPECT_EQ(TakeNow(queue, ws_), "3");
  EXPECT_EQ(queue.bytes(), 0u);
}

TEST_F(EventQueueTest, ProducersPastTheWaitingBoundsAreRefused) {
  struct Case {
    const char* name;
    QueueLimits limits;
    std::size_t padding;
    std::size_t waitingAllowed;
  };
  // By count, three producers may park with no padding. By bytes, two 1001-byte events fit in
  // 2500; a third would make 3003.
  const Case cases[] = {
      {"by count", QueueLimits{.capacity = 1, .maxWaitingProducers = 3}, 0, 3},
      {"by bytes",
       QueueLimits{.capacity = 1, .maxWaitingProducers = 100, .waitingByteBudget = 2500}, 1000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventQueue queue(c.limits);
    EXPECT_EQ(queue.Put(Numbered(0, c.padding)).wait(ws_), kQueued);
    std::vector<kj::Promise<Admission>> waiting;
    for (std::size_t i = 1; i <= c.waitingAllowed; ++i) {
      waiting.push_back(queue.Put(Numbered(static_cast<int>(i), c.padding)));
    }
    EXPECT_EQ(queue.waitingProducers(), c.waitingAllowed);
    // One past the bound resolves at once as refused instead of waiting.
    EXPECT_EQ(queue.Put(Numbered(99, c.padding)).wait(ws_), kRefused);
    // Room in the line again once one is admitted.
    EXPECT_EQ(TakeNow(queue, ws_), "0");
    EXPECT_EQ(waiting[0].wait(ws_), kQueued);
    // Admitting waiter 1 freed a place in the line, so this one parks and the count is back at the
    // bound.
    auto next = queue.Put(Numbered(100, c.padding));
    EXPECT_FALSE(next.poll(ws_));
    EXPECT_EQ(queue.waitingProducers(), c.waitingAllowed);
  }
}

}  // namespace
}  // namespace hollis::server
