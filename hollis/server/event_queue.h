#pragma once

#include <kj/async.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "hollis/server/event.h"

namespace hollis::server {

// What became of an event handed to a queue.
enum class Admission {
  kQueued,   // in the queue (or straight with the consumer)
  kDropped,  // the queue was closed first
  kRefused,  // too many producers were already waiting
};

// How much a queue holds before its producers wait, and how many may wait.
struct QueueLimits {
  std::size_t capacity = 1000;                      // events
  std::size_t byteBudget = 8 * 1024 * 1024;         // bytes of event data queued
  std::size_t maxWaitingProducers = 64;             // producers waiting for room
  std::size_t waitingByteBudget = 8 * 1024 * 1024;  // bytes of event data they hold
};

// The bytes an event holds: its data and its metadata.
std::size_t EventBytes(const Event& event);

// A session's queue of events, bounded by count and bytes, with one consumer (the session's
// worker). It lives on the event loop thread and waits the loop's way: a producer that finds it
// full gets a promise that resolves once its event is in, in the order producers arrived; no thread
// ever blocks. Producers that wait are bounded too (count and bytes), so a flood cannot pile up
// behind a component that does not answer: one past the bound is refused at once.
class EventQueue final {
 public:
  explicit EventQueue(QueueLimits limits);
  explicit EventQueue(std::size_t capacity);
  // Wakes every waiter as Close() does.
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Resolves once the event is queued, dropped (closed) or refused. A producer that drops its
  // promise while waiting withdraws its event: it is never delivered.
  kj::Promise<Admission> Put(Event event);

  // The next event, or none once the queue is closed. One Take at a time.
  kj::Promise<kj::Maybe<Event>> Take();

  // Refuses further events, wakes waiting producers (dropped) and the consumer (none). Returns the
  // events dropped: the queued ones and those of waiting producers, in queue order.
  std::vector<Event> Close();

  std::size_t size() const { return state_->events.size(); }
  std::size_t bytes() const { return state_->bytes; }
  std::size_t waitingProducers() const { return state_->producers.size(); }
  bool closed() const { return state_->closed; }

 private:
  struct WaitingProducer {
    uint64_t ticket;
    Event event;
    std::size_t bytes;
    kj::Own<kj::PromiseFulfiller<Admission>> fulfiller;
  };
  // Shared with the withdrawal guards of waiting producers, which may outlive the queue.
  struct State {
    QueueLimits limits;
    bool closed = false;
    std::deque<Event> events;
    std::size_t bytes = 0;
    std::list<WaitingProducer> producers;
    std::size_t waitingBytes = 0;
    uint64_t nextTicket = 0;
    kj::Maybe<kj::Own<kj::PromiseFulfiller<kj::Maybe<Event>>>> consumer;
  };

  static bool hasRoom(const State& state, std::size_t eventBytes);
  static void withdraw(State& state, uint64_t ticket);
  // Moves waiting producers' events into the queue while there is room, first come first.
  void admitWaitingProducers();

  std::shared_ptr<State> state_;
};

}  // namespace hollis::server
