/*
 * Helpers for the listener threads' fault path. One turns the exception currently being handled
 * into text. The other logs it with a native stack trace and queues SIGTERM on the signal queue
 * through a send that does not wait.
 */
#include "brantle/queue/task_support.h"

#include <execinfo.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/log/logger.h"

namespace brantle::queue {
namespace {

std::string StackTrace() {
  void* frames[64];
  // At most 64 frames are captured; deeper stacks are cut at that count.
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    // If backtrace_symbols could not allocate, each frame is written as "?" instead.
    out += symbols != nullptr ? symbols[i] : "?";
    out.push_back('\n');
  }
  // backtrace_symbols returns one allocated block, so a single free releases all the strings.
  std::free(symbols);
  return out;
}

}  // namespace

void SelfTerminateAfterFault(std::string_view task, std::string_view what, SignalQueue& sigChan) {
  common::log::Logf("Panic in {}. Will self terminate. Stack: {}", task, what);
  common::log::Logf("stacktrace: \n{}", StackTrace());
  // TrySend returns without waiting if the queue cannot take the signal, so a fault never blocks
  // the listener thread.
  sigChan.TrySend(SIGTERM);
}

std::string CurrentExceptionText() {
  try {
    // Rethrowing needs an exception currently being handled; called outside a catch handler, the
    // bare throw calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace brantle::queue
