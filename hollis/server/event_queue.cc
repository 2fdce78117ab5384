#include "hollis/server/event_queue.h"

#include <utility>

namespace hollis::server {

EventQueue::EventQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

EventQueue::~EventQueue() { Close(); }

kj::Promise<bool> EventQueue::Put(Event event) {
  if (closed_) return false;
  KJ_IF_MAYBE (consumer, consumer_) {
    auto fulfiller = kj::mv(*consumer);
    consumer_ = nullptr;
    if (fulfiller->isWaiting()) {
      fulfiller->fulfill(kj::Maybe<Event>(std::move(event)));
      return true;
    }
  }
  if (events_.size() < capacity_ && producers_.empty()) {
    events_.push_back(std::move(event));
    return true;
  }
  auto paf = kj::newPromiseAndFulfiller<bool>();
  producers_.push_back(WaitingProducer{std::move(event), kj::mv(paf.fulfiller)});
  return kj::mv(paf.promise);
}

kj::Promise<kj::Maybe<Event>> EventQueue::Take() {
  if (!events_.empty()) {
    Event next = std::move(events_.front());
    events_.pop_front();
    admitWaitingProducer();
    return kj::Maybe<Event>(std::move(next));
  }
  if (closed_) return kj::Maybe<Event>(nullptr);
  auto paf = kj::newPromiseAndFulfiller<kj::Maybe<Event>>();
  consumer_ = kj::mv(paf.fulfiller);
  return kj::mv(paf.promise);
}

void EventQueue::admitWaitingProducer() {
  while (!producers_.empty() && events_.size() < capacity_) {
    WaitingProducer producer = std::move(producers_.front());
    producers_.pop_front();
    if (!producer.fulfiller->isWaiting()) continue;  // its caller went away
    events_.push_back(std::move(producer.event));
    producer.fulfiller->fulfill(true);
  }
}

std::size_t EventQueue::Close() {
  if (closed_) return 0;
  closed_ = true;
  std::size_t dropped = events_.size();
  events_.clear();
  auto producers = std::move(producers_);
  producers_.clear();
  for (auto& producer : producers) {
    if (!producer.fulfiller->isWaiting()) continue;
    ++dropped;
    producer.fulfiller->fulfill(false);
  }
  KJ_IF_MAYBE (consumer, consumer_) {
    auto fulfiller = kj::mv(*consumer);
    consumer_ = nullptr;
    fulfiller->fulfill(kj::Maybe<Event>(nullptr));
  }
  return dropped;
}

}  // namespace hollis::server
