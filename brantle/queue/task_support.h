#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "brantle/runtime/signal_queue.h"

namespace brantle::queue {

// A stop source of a task's own that also stops when the broker's root context does, so an
// object that owns a thread can stop and join it on destruction even while the broker runs on.
class LinkedStop final {
 public:
  explicit LinkedStop(std::stop_token parent) : link_(std::move(parent), Forward{source_}) {}
  LinkedStop(const LinkedStop&) = delete;
  LinkedStop& operator=(const LinkedStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void RequestStop() { source_.request_stop(); }

 private:
  struct Forward {
    std::stop_source source;
    void operator()() const { source.request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Forward> link_;
};

// The end of a long-running task that a fault (an exception) is ending: logs
// "Panic in <task>. Will self terminate. Stack: <what>" and the task's stack, then asks the broker
// to stop with SIGTERM. A signal already waiting stops the broker just the same, so this never
// blocks.
void SelfTerminateAfterFault(std::string_view task, std::string_view what, SignalQueue& sigChan);

// The text of the exception in flight; call only inside a catch block.
std::string CurrentExceptionText();

}  // namespace brantle::queue
