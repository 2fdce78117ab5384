#pragma once

#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

#include "brantle/runtime/signal_queue.h"

namespace brantle {

// Blocks SIGINT and SIGTERM in the calling thread and every thread created after it; call first
// thing in main(), before any thread starts.
void BlockShutdownSignals();

// Forwards SIGINT and SIGTERM to a SignalQueue from a thread of its own, for the forwarder's
// lifetime. A signal that arrives while one is already queued is dropped.
class ShutdownSignalForwarder final {
 public:
  explicit ShutdownSignalForwarder(SignalQueue& queue);
  ~ShutdownSignalForwarder();
  ShutdownSignalForwarder(const ShutdownSignalForwarder&) = delete;
  ShutdownSignalForwarder& operator=(const ShutdownSignalForwarder&) = delete;

 private:
  SignalQueue& queue_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The signal's name as the log shows it: "interrupt", "terminated", ...
std::string SignalName(int signal);

}  // namespace brantle
