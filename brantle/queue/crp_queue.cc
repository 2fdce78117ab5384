/*
 * Implements the packet queue: one mutex guards the deque and the not-empty flag, and one
 * condition variable wakes both Pop and WaitNotEmpty. The flag is set on every append and re-set
 * on a pop that leaves items, so a listener that takes the flag once per pop never misses an item.
 * Notifications are sent after the lock is released.
 */
#include "brantle/queue/crp_queue.h"

#include <utility>

namespace brantle::queue {

void CRPQueue::Append(Item crp) {
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(crp));
    // Three appends in a row still leave a single token: the flag is a bool, not a count.
    notEmpty_ = true;
  }
  changed_.notify_all();
}

CRPQueue::Item CRPQueue::Pop(std::stop_token stop) {
  Item crp;
  {
    std::unique_lock lock(mu_);
    // The predicate is checked before the stop, so with items present Pop returns one even if the
    // stop was already requested. nullptr comes back only when the queue is empty at the stop.
    if (!changed_.wait(lock, stop, [this] { return !items_.empty(); })) return nullptr;
    crp = std::move(items_.front());
    items_.pop_front();
    // Re-arming the flag here is what lets a listener that takes one token per pop reach every
    // item. For example, two appends then one pop leave one item and a fresh token.
    if (!items_.empty()) notEmpty_ = true;
  }
  changed_.notify_all();
  return crp;
}

std::size_t CRPQueue::Length() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

bool CRPQueue::WaitNotEmpty(std::stop_token stop) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, stop, [this] { return notEmpty_; });
  // The stop is checked after the wait and before the flag is cleared, so a stop wins and the
  // token stays set for a later PollNotEmpty.
  if (stop.stop_requested()) return false;
  notEmpty_ = false;
  return true;
}

bool CRPQueue::PollNotEmpty() {
  std::lock_guard lock(mu_);
  return std::exchange(notEmpty_, false);
}

}  // namespace brantle::queue
