#pragma once

#include <kj/async.h>
#include <kj/compat/http.h>
#include <kj/timer.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hollis/metrics/metrics_server.h"
#include "hollis/proxy/proxy_handler.h"
#include "hollis/server/event.h"
#include "hollis/server/event_queue.h"
#include "hollis/server/session.h"

namespace hollis::server {

// What every session worker uses: the proxy handler (with the header table it was made with) for
// beacons, the metrics server, and a timer for the deadline on callbacks into components.
struct WorkerContext {
  proxy::ProxyHandler& proxy;
  const kj::HttpHeaderTable& headerTable;
  std::string platformServer;
  metrics::MetricsServer& metrics;
  kj::Timer* timer = nullptr;  // no deadline on callbacks without one
  std::chrono::milliseconds callbackDeadline{std::chrono::minutes(5)};
};

// A session's event queue and its one worker, which carries the events out one at a time in queue
// order: callbacks into the component (onConfig, onCommand), beacons to the platform, metrics to
// the metrics server. Each event is finished before the next starts, so callbacks into one
// component never overlap; nothing here holds a thread lock across a promise. Event loop thread
// only; owned by its session.
class WorkerExecutor final {
 public:
  static constexpr int WorkersCount = 1;

  WorkerExecutor(Session& session, std::string component, const WorkerContext& context,
                 std::size_t capacity);
  ~WorkerExecutor();

  // Queues an event; the promise waits while the queue is full and resolves to false when the
  // worker stops first (the event is dropped).
  kj::Promise<bool> Put(Event event) { return queue_.Put(std::move(event)); }

  // Stops the worker without waiting for an event under way (a callback in flight is cancelled),
  // wakes waiting producers and logs what was dropped.
  void Stop();

  const EventQueue& queue() const { return queue_; }

 private:
  kj::Promise<void> run();
  kj::Promise<void> handle(Event event);
  kj::Promise<void> deliverConfig(Event event);
  kj::Promise<void> deliverCommand(Event event);
  kj::Promise<void> sendBeacon(Event event);
  void reportMetric(const Event& event);
  kj::Promise<void> sendMetrics(Event event);
  template <typename T>
  kj::Promise<T> withDeadline(kj::Promise<T> promise);
  void keepBeaconAnswer(const std::string& beaconType, std::string body);

  Session& session_;
  std::string component_;
  const WorkerContext& context_;
  EventQueue queue_;
  bool stopped_ = false;
  kj::Promise<void> worker_;
};

}  // namespace hollis::server
