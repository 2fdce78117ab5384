/*
 * Routes SIGINT and SIGTERM to a SignalQueue. The signals are blocked so they stay pending, and a
 * forwarder thread takes them with sigwait and posts them with TrySend. The destructor sets a flag
 * and sends SIGUSR1 so the loop returns and can be joined.
 */
#include "brantle/runtime/os_signals.h"

#include <signal.h>

#include <cstring>

namespace brantle {
namespace {

// SIGUSR1 only wakes the forwarder so it can end; it never reaches the queue.
sigset_t WaitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = WaitedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ShutdownSignalForwarder::ShutdownSignalForwarder(SignalQueue& queue) : queue_(queue) {
  // Blocking before the thread starts lets it inherit the mask, so the signals reach sigwait
  // rather than their default action.
  BlockShutdownSignals();
  thread_ = std::thread([this] {
    sigset_t set = WaitedSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR1) {
        // A SIGUSR1 that arrives while not stopping is ignored.
        if (stopping_.load()) return;
        continue;
      }
      queue_.TrySend(sig);
    }
  });
}

ShutdownSignalForwarder::~ShutdownSignalForwarder() {
  stopping_.store(true);
  pthread_kill(thread_.native_handle(), SIGUSR1);
  thread_.join();
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      // Any other signal gets the C library's description.
      return strsignal(signal);
  }
}

}  // namespace brantle
