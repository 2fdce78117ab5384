/*
 * Serves long polls from a document queue. Push appends and wakes every held poll, and each woken
 * poll rechecks the queue against its original deadline, so only one poll takes a given document.
 */
#include "tools/platform_sim/command_queue.h"

#include <algorithm>

namespace platform_sim {

void CommandQueue::Push(std::string document) {
  documents_.push_back(std::move(document));
  for (auto& w : waiters_) {
    if (w->isWaiting()) w->fulfill();
  }
  waiters_.clear();
}

kj::Promise<std::optional<std::string>> CommandQueue::Next(kj::Duration wait) {
  return nextBefore(timer_.now() + wait);
}

kj::Promise<std::optional<std::string>> CommandQueue::nextBefore(kj::TimePoint deadline) {
  if (!documents_.empty()) {
    std::string doc = std::move(documents_.front());
    documents_.pop_front();
    return std::optional<std::string>(std::move(doc));
  }
  // This is checked only after the queue is found empty, so a document pushed as the deadline
  // passes still goes out.
  if (timer_.now() >= deadline) return std::optional<std::string>();

  // Forget polls that went away meanwhile so the list stays short.
  waiters_.erase(
      std::remove_if(waiters_.begin(), waiters_.end(), [](auto& w) { return !w->isWaiting(); }),
      waiters_.end());
  auto paf = kj::newPromiseAndFulfiller<void>();
  waiters_.push_back(kj::mv(paf.fulfiller));
  // Dropping the returned promise drops the fulfiller's promise too, which is how isWaiting()
  // later tells a withdrawn poll from a held one.
  return paf.promise.exclusiveJoin(timer_.atTime(deadline)).then([this, deadline]() {
    return nextBefore(deadline);
  });
}

size_t CommandQueue::waiting() {
  return static_cast<size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [](auto& w) { return w->isWaiting(); }));
}

}  // namespace platform_sim
