#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

namespace brantle::runner {

enum class ContextError { kNone, kCanceled, kDeadlineExceeded };

// "context canceled", "context deadline exceeded", or "" for none.
std::string_view ContextErrorText(ContextError e);

// The life of one script run: a child of the broker's root context that also ends when the
// timeout watcher cancels it or its deadline passes. The first reason wins. Thread-safe.
class RunContext final {
 public:
  explicit RunContext(std::stop_token parent);
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void Cancel(ContextError reason = ContextError::kCanceled);
  ContextError Err() const { return static_cast<ContextError>(err_.load()); }
  bool Done() const { return Err() != ContextError::kNone; }
  // When the run began, in boot-time clock ticks: processes the run's commands left behind
  // started at or after it.
  uint64_t startTicks() const { return startTicks_; }

 private:
  const uint64_t startTicks_;
  std::stop_source source_;
  std::atomic<int> err_{0};
  // Last, so it is removed before the source goes.
  std::optional<std::stop_callback<std::function<void()>>> link_;
};

// A one-slot flag the timeout watcher raises and the process watcher takes without waiting.
class TimeExceeded final {
 public:
  void Put() { v_.store(true); }
  bool Take() { return v_.exchange(false); }

 private:
  std::atomic<bool> v_{false};
};

}  // namespace brantle::runner
