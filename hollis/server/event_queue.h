#pragma once

#include <kj/async.h>

#include <cstddef>
#include <deque>

#include "hollis/server/event.h"

namespace hollis::server {

// A session's queue of events, bounded, with one consumer (the session's worker). It lives on the
// event loop thread and waits the loop's way: a producer that finds it full gets a promise that
// resolves once its event is in, in the order producers arrived; no thread ever blocks.
class EventQueue final {
 public:
  explicit EventQueue(std::size_t capacity);
  // Wakes every waiter as Close() does.
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Resolves to true once the event is queued, or to false when the queue was closed first (the
  // event is dropped). A producer that drops its promise while waiting withdraws its event.
  kj::Promise<bool> Put(Event event);

  // The next event, or none once the queue is closed. One Take at a time.
  kj::Promise<kj::Maybe<Event>> Take();

  // Refuses further events, wakes waiting producers (false) and the consumer (none). Returns how
  // many events were dropped: the queued ones and those of waiting producers.
  std::size_t Close();

  std::size_t size() const { return events_.size(); }
  std::size_t waitingProducers() const { return producers_.size(); }
  bool closed() const { return closed_; }

 private:
  struct WaitingProducer {
    Event event;
    kj::Own<kj::PromiseFulfiller<bool>> fulfiller;
  };

  // Moves the first still-waiting producer's event into the queue.
  void admitWaitingProducer();

  std::size_t capacity_;
  bool closed_ = false;
  std::deque<Event> events_;
  std::deque<WaitingProducer> producers_;
  kj::Maybe<kj::Own<kj::PromiseFulfiller<kj::Maybe<Event>>>> consumer_;
};

}  // namespace hollis::server
