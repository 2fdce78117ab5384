#pragma once

#include <kj/async.h>
#include <kj/timer.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace platform_sim {

// Command documents waiting for the host's work beacon. A poll takes the oldest document or, when
// there is none, waits for one until its deadline. Event-loop thread only.
class CommandQueue final {
 public:
  explicit CommandQueue(kj::Timer& timer) : timer_(timer) {}

  void Push(std::string document);
  // The oldest document, waiting up to `wait` for one; null when none arrived in time. Dropping
  // the promise (a client that hung up) withdraws the poll without losing any document.
  kj::Promise<std::optional<std::string>> Next(kj::Duration wait);

  size_t pending() const { return documents_.size(); }
  // Polls currently held open.
  size_t waiting();
  void Clear() { documents_.clear(); }

 private:
  kj::Promise<std::optional<std::string>> nextBefore(kj::TimePoint deadline);

  kj::Timer& timer_;
  std::deque<std::string> documents_;
  // Wake-ups only: a woken poll takes its document from `documents_` itself, so a document is
  // never handed to a poll that is timing out in the same turn.
  std::vector<kj::Own<kj::PromiseFulfiller<void>>> waiters_;
};

}  // namespace platform_sim
