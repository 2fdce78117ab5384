/*
 * A bounded single-consumer event queue for the kj event loop. Put hands an event straight to a
 * waiting Take, queues it if there is room, or parks the producer in a line with a ticket and a
 * fulfiller. Take frees room and then admits parked producers in arrival order. All state lives in
 * a shared State, so a cancelled producer's withdrawal guard, which holds only a weak pointer,
 * does nothing once the queue is gone. Close ends this once: it hands back queued and parked
 * events and resolves every waiter.
 */
#include "hollis/server/event_queue.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace hollis::server {

// Counts the destination, the data and every metadata key and value; Action is not counted. An
// event whose only content is Data "1" plus 600 spaces is 601 bytes.
std::size_t EventBytes(const Event& event) {
  std::size_t bytes = event.Destination.size() + event.Data.size();
  for (const auto& [key, value] : event.Metadata) bytes += key.size() + value.size();
  return bytes;
}

EventQueue::EventQueue(QueueLimits limits) : state_(std::make_shared<State>()) {
  // A capacity of 0 becomes 1.
  limits.capacity = std::max<std::size_t>(limits.capacity, 1);
  state_->limits = limits;
}

EventQueue::EventQueue(std::size_t capacity) : EventQueue(QueueLimits{.capacity = capacity}) {}

EventQueue::~EventQueue() { Close(); }

// An event larger than the whole budget still goes in alone, so that it is not stuck for ever.
bool EventQueue::hasRoom(const State& state, std::size_t eventBytes) {
  if (state.events.empty()) return true;
  // Otherwise both the count limit and the byte budget must hold. With byteBudget 1000 and 601
  // bytes queued, a 601-byte event must wait.
  return state.events.size() < state.limits.capacity &&
         state.bytes + eventBytes <= state.limits.byteBudget;
}

kj::Promise<Admission> EventQueue::Put(Event event) {
  State& state = *state_;
  if (state.closed) return Admission::kDropped;
  // If the stored Take promise was dropped, its fulfiller is no longer waiting, and the event
  // falls through to the queue instead.
  KJ_IF_MAYBE (consumer, state.consumer) {
    auto fulfiller = kj::mv(*consumer);
    state.consumer = nullptr;
    if (fulfiller->isWaiting()) {
      fulfiller->fulfill(kj::Maybe<Event>(std::move(event)));
      return Admission::kQueued;
    }
  }
  std::size_t eventBytes = EventBytes(event);
  // A new event goes behind any waiting producer even when there is room, so the line keeps its
  // order.
  if (state.producers.empty() && hasRoom(state, eventBytes)) {
    state.bytes += eventBytes;
    state.events.push_back(std::move(event));
    return Admission::kQueued;
  }
  // The waiting-byte bound applies only once someone already waits, so the first waiter is never
  // refused for its size. With waitingByteBudget 2500 and 1001-byte events, the second waiter
  // brings the total to 2002; the third would make 3003 and is refused.
  if (state.producers.size() >= state.limits.maxWaitingProducers ||
      (!state.producers.empty() &&
       state.waitingBytes + eventBytes > state.limits.waitingByteBudget)) {
    return Admission::kRefused;
  }
  auto paf = kj::newPromiseAndFulfiller<Admission>();
  // The ticket identifies this waiter for withdraw, because list positions change as others leave.
  uint64_t ticket = state.nextTicket++;
  state.waitingBytes += eventBytes;
  state.producers.push_back(
      WaitingProducer{ticket, std::move(event), eventBytes, kj::mv(paf.fulfiller)});
  // A caller that goes away (its RPC call cancelled) takes its event back out of the line.
  std::weak_ptr<State> weak = state_;
  // The guard also runs when a promise that has already resolved is destroyed. In that case
  // withdraw finds no matching ticket and does nothing.
  return paf.promise.attach(kj::defer([weak, ticket]() {
    if (auto alive = weak.lock()) withdraw(*alive, ticket);
  }));
}

void EventQueue::withdraw(State& state, uint64_t ticket) {
  for (auto it = state.producers.begin(); it != state.producers.end(); ++it) {
    if (it->ticket == ticket) {
      state.waitingBytes -= it->bytes;
      state.producers.erase(it);
      return;
    }
  }
}

kj::Promise<kj::Maybe<Event>> EventQueue::Take() {
  State& state = *state_;
  if (!state.events.empty()) {
    Event next = std::move(state.events.front());
    state.events.pop_front();
    // The size is recomputed from the event, which is unchanged since it was queued, so it matches
    // what Put or admitWaitingProducers added.
    state.bytes -= EventBytes(next);
    // Admits as many parked producers as now fit.
    admitWaitingProducers();
    return kj::Maybe<Event>(std::move(next));
  }
  if (state.closed) return kj::Maybe<Event>(nullptr);
  auto paf = kj::newPromiseAndFulfiller<kj::Maybe<Event>>();
  // The fulfiller is stored until a Put or Close fulfils it. A second Take made before then
  // replaces it.
  state.consumer = kj::mv(paf.fulfiller);
  return kj::mv(paf.promise);
}

void EventQueue::admitWaitingProducers() {
  State& state = *state_;
  while (!state.producers.empty() && hasRoom(state, state.producers.front().bytes)) {
    WaitingProducer producer = std::move(state.producers.front());
    state.producers.pop_front();
    state.waitingBytes -= producer.bytes;
    // Its bytes have already left waitingBytes. Its event is discarded and never counts against
    // the queue.
    if (!producer.fulfiller->isWaiting()) continue;  // its caller went away
    state.bytes += producer.bytes;
    state.events.push_back(std::move(producer.event));
    producer.fulfiller->fulfill(Admission::kQueued);
  }
}

std::vector<Event> EventQueue::Close() {
  State& state = *state_;
  if (state.closed) return {};
  state.closed = true;
  std::vector<Event> dropped(std::make_move_iterator(state.events.begin()),
                             std::make_move_iterator(state.events.end()));
  state.events.clear();
  state.bytes = 0;
  // The line is emptied before any fulfiller fires, so a withdrawal guard that runs later finds
  // nothing to remove. The clear leaves the moved-from list in a known empty state.
  auto producers = std::move(state.producers);
  state.producers.clear();
  state.waitingBytes = 0;
  for (auto& producer : producers) {
    // Waiters whose callers have left are not reported among the dropped events.
    if (!producer.fulfiller->isWaiting()) continue;
    dropped.push_back(std::move(producer.event));
    producer.fulfiller->fulfill(Admission::kDropped);
  }
  KJ_IF_MAYBE (consumer, state.consumer) {
    auto fulfiller = kj::mv(*consumer);
    state.consumer = nullptr;
    fulfiller->fulfill(kj::Maybe<Event>(nullptr));
  }
  return dropped;
}

}  // namespace hollis::server
