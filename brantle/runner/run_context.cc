#include "brantle/runner/run_context.h"

#include "brantle/runner/run_processes.h"

namespace brantle::runner {

std::string_view ContextErrorText(ContextError e) {
  switch (e) {
    case ContextError::kCanceled:
      return "context canceled";
    case ContextError::kDeadlineExceeded:
      return "context deadline exceeded";
    case ContextError::kNone:
      break;
  }
  return "";
}

RunContext::RunContext(std::stop_token parent) : startTicks_(BootTicksNow()) {
  link_.emplace(std::move(parent), std::function<void()>([this] { Cancel(); }));
}

void RunContext::Cancel(ContextError reason) {
  int expected = 0;
  // The reason is visible before anyone sees the stop.
  if (err_.compare_exchange_strong(expected, static_cast<int>(reason))) source_.request_stop();
}

}  // namespace brantle::runner
