#pragma once

#include <kj/async-io.h>
#include <kj/timer.h>

#include <cstdint>
#include <optional>
#include <string>

namespace hollis::proxy {

// The bytes held whole for signing by all requests at once. Loop thread.
class BodyBudget final {
 public:
  explicit BodyBudget(uint64_t capacity) : capacity_(capacity) {}
  bool Take(uint64_t bytes) {
    if (bytes > capacity_ - held_) return false;
    held_ += bytes;
    return true;
  }
  void Give(uint64_t bytes) { held_ -= bytes; }

 private:
  uint64_t capacity_;
  uint64_t held_ = 0;
};

// A body read whole, or why not. The bytes it holds stay taken from the budget until it is gone.
struct WholeBody {
  enum class Outcome { kRead, kTooLarge, kOverBudget, kUnreadable };
  Outcome outcome = Outcome::kRead;
  std::string bytes;
  std::string error;  // when unreadable
};

// Reads a request body into one buffer, refusing it once it passes `limit` bytes or the budget,
// or when it has not all arrived within `deadline`. Its bytes are taken from the budget as they
// arrive; the caller gives back `bytes.size()` when done with them (all else is given back here).
kj::Promise<WholeBody> ReadWholeBody(kj::AsyncInputStream& body, uint64_t limit, BodyBudget& budget,
                                     kj::Timer& timer, kj::Duration deadline);

}  // namespace hollis::proxy
