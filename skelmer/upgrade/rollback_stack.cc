/*
 * Keeps undo actions in a list with the newest at the front, and runs them front to back while
 * holding the same mutex that registration takes.
 */
#include "skelmer/upgrade/rollback_stack.h"

namespace skelmer {

common::Status rollbackStack::RegisterCallback(int attempts, const std::string& handlerName,
                                               RollbackHandlerFunc handlerFunc) {
  // The checks run in this order, and the first one that fails is returned before the lock, so a
  // refused registration leaves the stack unchanged.
  if (handlerName.empty()) return common::Error("handler name cannot be zero length");
  if (attempts <= 0) return common::Error("attempts cannot be less than or equal 0");
  if (!handlerFunc) return common::Error("handlerFunc cannot be nil");
  std::lock_guard lock(lck_);
  stack_.push_front(rollbackHandler{attempts, handlerName, std::move(handlerFunc)});
  // The position is the size after insertion: the first handler is 1 and the third is 3.
  logger_.Printf("Registered callback handler '{}' to position {}", handlerName, stack_.size());
  return common::Status::Ok();
}

int rollbackStack::Rollback() {
  std::lock_guard lock(lck_);
  logger_.Printf("Running rollback mechanism - Total handlers registered {}", stack_.size());
  int failures = 0;
  // k counts down from the size, so each handler is numbered with its registration position.
  std::size_t k = stack_.size();
  for (const auto& h : stack_) {
    logger_.Printf("Calling rollback handler number {} - {}\n", k, h.handlerName);
    bool done = false;
    for (int attempt = 1; attempt <= h.attempts && !done; ++attempt) {
      common::Status st = h.handlerFunc();
      if (st.ok()) {
        done = true;
      } else {
        logger_.Printf("Rollback handler '{}' attempt {} failed - {}", h.handlerName, attempt,
                       st.error().message());
      }
    }
    if (done) {
      logger_.Printf("RollbackFunc {} - {} successful\n", k, h.handlerName);
    } else {
      // A handler counts as one failure only when all of its attempts fail.
      ++failures;
    }
    --k;
  }
  stack_.clear();
  return failures;
}

}  // namespace skelmer
