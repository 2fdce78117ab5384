#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace brantle {

// The broker's queue of shutdown signals, capacity 1. Real SIGINT/SIGTERM and the SIGTERM that a
// task sends itself after a fault both arrive here; the hub's main thread waits on it.
// Thread-safe.
class SignalQueue final {
 public:
  // Blocks while a signal is already waiting.
  void Send(int signal) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [this] { return !pending_.has_value(); });
    pending_ = signal;
    not_empty_.notify_all();
  }

  // Drops the signal when one is already waiting, as an OS signal subscription does.
  bool TrySend(int signal) {
    std::lock_guard lock(mu_);
    if (pending_.has_value()) return false;
    pending_ = signal;
    not_empty_.notify_all();
    return true;
  }

  // Blocks until a signal is waiting, without taking it, or until `done` is stopped; true when a
  // signal is waiting. Lets a step that may hang be cut short while the signal stays for Receive.
  bool WaitUntilPending(std::stop_token done) {
    std::unique_lock lock(mu_);
    return not_empty_.wait(lock, done, [this] { return pending_.has_value(); });
  }

  // Blocks until a signal is there and takes it.
  int Receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [this] { return pending_.has_value(); });
    int s = *pending_;
    pending_.reset();
    not_full_.notify_one();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable_any not_empty_;
  std::optional<int> pending_;
};

}  // namespace brantle
