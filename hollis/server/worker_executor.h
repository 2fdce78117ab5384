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
                 QueueLimits limits);
  ~WorkerExecutor();

  // Queues an event; the promise waits while the queue is full, and tells whether the event was
  // queued, dropped (the worker stopped first) or refused (too many producers waiting).
  kj::Promise<Admission> Put(Event event) { return queue_.Put(std::move(event)); }

  // Stops the worker without waiting for an event under way (a callback in flight is cancelled),
  // wakes waiting producers and logs what was cancelled and dropped, commands by invocation id.
  void Stop();

  const EventQueue& queue() const { return queue_; }

  // The texts a callback's outcome is logged with.
  struct CallbackTexts {
    const char* failed;   // followed by the session id, ", error:" and the error
    const char* results;  // followed by the destination, ":" and the result's name
  };

 private:
  kj::Promise<void> run();
  kj::Promise<void> handle(Event event);
  // Waits for a callback's answer. At the deadline the callback counts as failed and is logged,
  // but the call is not abandoned: the next event waits until it is answered or fails, so that
  // callbacks into one component never overlap.
  kj::Promise<void> awaitCallback(kj::Promise<common::rpc::AccErrorCode> call,
                                  std::string destination, const CallbackTexts& texts);
  kj::Promise<void> deliverConfig(Event event);
  kj::Promise<void> deliverCommand(Event event);
  kj::Promise<void> sendBeacon(Event event);
  void reportMetric(const Event& event);
  kj::Promise<void> sendMetrics(Event event);
  void keepBeaconAnswer(const std::string& beaconType, std::string body);

  Session& session_;
  std::string component_;
  const WorkerContext& context_;
  EventQueue queue_;
  bool stopped_ = false;
  // The event under way, as its log lines name it; empty between events.
  std::string inFlight_;
  kj::Promise<void> worker_;
};

}  // namespace hollis::server
