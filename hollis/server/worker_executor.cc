/*
 * Runs one session's events one at a time. The constructor starts run(), which takes an event from
 * the queue and passes it to handle(). handle() either calls into the component, sends a beacon
 * PUT through the proxy handler, or reports metrics, and run() loops once that event's promise
 * settles, whether it succeeded or failed. inFlight_ names the event under way so that failure
 * logs and Stop() can say what was cut short. awaitCallback logs callback answers against a
 * deadline, yet holds the next event until the call itself settles. Beacon answers go into the
 * session's LastBeacon under its mutex, capped in count by evicting the oldest arrival.
 */
#include "hollis/server/worker_executor.h"

#include <capnp/capability.h>
#include <fmt/format.h>

#include <map>
#include <optional>
#include <utility>

#include "common/json/go_json.h"
#include "common/log/log_value.h"
#include "common/log/logger.h"
#include "common/rpc/enum_names.h"
#include "common/text/go_format.h"
#include "hollis/proxy/in_process_call.h"
#include "hollis/server/log_line.h"

namespace hollis::server {
namespace {

using common::rpc::AccErrorCode;
using common::rpc::ComponentCallbacks;

// The reader points into the string's own buffer. A temporary argument, such as MetadataOrEmpty's
// result, lives to the end of the full expression, and that covers the setter call it is passed
// to.
capnp::Data::Reader AsData(const std::string& bytes) {
  return capnp::Data::Reader(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size());
}

// c_str() supplies the terminating NUL; the size passed excludes it.
capnp::Text::Reader AsText(const std::string& text) {
  return capnp::Text::Reader(text.c_str(), text.size());
}

// Returns a copy of the value, and nullopt only when the key is absent. A present but empty value
// is kept, so callers can tell missing metadata from empty metadata.
std::optional<std::string> MetadataOf(const Event& event, const std::string& key) {
  auto it = event.Metadata.find(key);
  if (it == event.Metadata.end()) return std::nullopt;
  return it->second;
}

// An absent key gives the empty text.
std::string MetadataOrEmpty(const Event& event, const std::string& key) {
  return MetadataOf(event, key).value_or("");
}

std::string Describe(const kj::Exception& e) { return e.getDescription().cStr(); }

// How log lines name an event: its kind and, for commands, the invocation.
std::string Describe(const Event& event) {
  switch (event.Action) {
    case kConfigEvent:
      return "configuration";
    case kCommandEvent:
      return "command " + common::text::Quote(MetadataOrEmpty(event, "commandType")) +
             " with invocationId " + common::text::Quote(MetadataOrEmpty(event, "invocationId"));
    case kBeaconEvent:
      return "beacon " + common::text::Quote(MetadataOrEmpty(event, "beaconType"));
    case kMetricEvent:
      return "metric";
    case kMetricsPayloadEvent:
      return "metrics payload";
    default:
      // An action with no case here is named by its numeric code.
      return "event of action " + std::to_string(event.Action);
  }
}

// Each pair is a failure prefix and a results prefix; awaitCallback and the no-callbacks paths log
// with them.
constexpr WorkerExecutor::CallbackTexts kOnConfigTexts{"onConfig failed for session:",
                                                       "Config Change Event results for"};
constexpr WorkerExecutor::CallbackTexts kOnCommandTexts{"onCommand failed for session:",
                                                        "OnCommand Event results for"};

}  // namespace

// worker_ starts as nullptr and the loop is started only in the body. By then queue_, context_ and
// inFlight_, which run() touches, are all constructed.
WorkerExecutor::WorkerExecutor(Session& session, std::string component,
                               const WorkerContext& context, QueueLimits limits)
    : session_(session),
      component_(std::move(component)),
      context_(context),
      queue_(limits),
      worker_(nullptr) {
  // eagerlyEvaluate makes the loop run with nobody waiting on it. Errors of single events are
  // caught inside run(), so this handler sees only a failure of the loop itself.
  worker_ = run().eagerlyEvaluate(
      [](kj::Exception&& e) { common::log::Log("session worker failed: " + Describe(e)); });
}

// Destroying the executor cancels the loop through Stop(). The continuations that capture this
// therefore never outlive it.
WorkerExecutor::~WorkerExecutor() { Stop(); }

void WorkerExecutor::Stop() {
  // Stop() is idempotent: after an explicit Stop(), the destructor's call returns here.
  if (stopped_) return;
  stopped_ = true;
  // The in-flight name is taken before worker_ is destroyed, so the log below can still name what
  // was cut short.
  std::string cancelled = std::move(inFlight_);
  // Close() hands back the events that were queued but never taken, so they can be counted and
  // logged.
  std::vector<Event> dropped = queue_.Close();
  worker_ = nullptr;  // cancels an event under way
  common::log::Log("Channel is closed; terminating worker");
  if (!cancelled.empty()) {
    common::log::Logf("Cancelled the {} under way for component {} with sessionId: {}", cancelled,
                      common::log::LogValue(component_), session_.Id);
  }
  // Only commands are then listed one by one; Describe gives each its invocationId.
  if (dropped.empty()) return;
  common::log::Logf("Dropped {} undelivered events for component {} with sessionId: {}",
                    dropped.size(), common::log::LogValue(component_), session_.Id);
  for (const Event& event : dropped) {
    if (event.Action != kCommandEvent) continue;
    common::log::Logf("Dropped {} for component {} with sessionId: {}", Describe(event),
                      common::log::LogValue(component_), session_.Id);
  }
}

// Each round takes one event. An empty Maybe from Take() ends the loop with nothing more chained.
kj::Promise<void> WorkerExecutor::run() {
  return queue_.Take().then([this](kj::Maybe<Event> next) -> kj::Promise<void> {
    KJ_IF_MAYBE (event, next) {
      // inFlight_ is set before handling starts, so both the failure branch and Stop() can name
      // this event.
      inFlight_ = Describe(*event);
      // A handler that throws before it has a promise fails its own event only.
      return kj::evalNow([this, event]() { return handle(std::move(*event)); })
          .then(
              [this]() {
                // The event is finished, so the next take can begin. Because of this chaining, at
                // most one event is handled at a time.
                inFlight_.clear();
                return run();
              },
              [this](kj::Exception&& e) {
                // A failed event is logged and the loop goes on, so one bad event does not stop
                // the session's worker.
                common::log::Logf("session worker: the {} for component {} failed: {}", inFlight_,
                                  common::log::LogValue(component_), Describe(e));
                inFlight_.clear();
                return run();
              });
    }
    return kj::READY_NOW;
  });
}

kj::Promise<void> WorkerExecutor::handle(Event event) {
  // Every case returns a promise. The metric case is synchronous and returns READY_NOW after its
  // work.
  switch (event.Action) {
    case kConfigEvent:
      return deliverConfig(std::move(event));
    case kCommandEvent:
      return deliverCommand(std::move(event));
    case kBeaconEvent:
      return sendBeacon(std::move(event));
    case kMetricEvent:
      reportMetric(event);
      return kj::READY_NOW;
    case kMetricsPayloadEvent:
      return sendMetrics(std::move(event));
    default:
      // An unknown action is logged and skipped; the loop moves on to the next event.
      LogLine({"Received an event with undefined action", std::to_string(event.Action)});
      return kj::READY_NOW;
  }
}

kj::Promise<void> WorkerExecutor::awaitCallback(kj::Promise<AccErrorCode> call,
                                                std::string destination,
                                                const CallbackTexts& texts) {
  // The id is captured as a string by value, so the logging lambdas do not reach back into
  // session_.
  std::string id = std::to_string(session_.Id);
  // Forking gives two consumers of one call. One branch is logged, possibly under a deadline; the
  // other tracks the call itself.
  auto forked = call.fork();
  auto outcome = forked.addBranch();
  // With no timer, the logged branch simply waits for the call however long it takes.
  if (context_.timer != nullptr) {
    // The deadline is in milliseconds. The default of five minutes gives 300000 * MILLISECONDS,
    // and at that point timeoutAfter rejects, so the failure lambda logs it.
    outcome = context_.timer->timeoutAfter(context_.callbackDeadline.count() * kj::MILLISECONDS,
                                           kj::mv(outcome));
  }
  // A success logs the result's enum name after the destination. A failure or timeout logs the
  // session id and the error.
  auto logged = outcome.then(
      [destination, texts](AccErrorCode res) {
        LogLine({texts.results, destination, ":", common::rpc::Name(res)});
      },
      [id, texts](kj::Exception&& e) {
        LogLine({texts.failed, id, ", error:", Describe(e)});
      });
  // The call itself, answered or failed; after a deadline it still holds back the next event.
  auto settled = forked.addBranch().ignoreResult().catch_([](kj::Exception&&) {});
  // The result settles only after both branches. Example: with a 5-minute deadline and an answer
  // after 6 minutes, the failure is logged at 5 minutes and the next event starts at 6.
  return logged.then([settled = kj::mv(settled)]() mutable { return kj::mv(settled); });
}

kj::Promise<void> WorkerExecutor::deliverConfig(Event event) {
  LogLine({"Received config change request for", event.Destination});
  // The service's own session has no Callbacks, so a config for it is logged as a failure and
  // finishes at once.
  KJ_IF_MAYBE (callbacks, session_.Callbacks) {
    auto request = callbacks->onConfigRequest();
    request.setConfigData(AsData(event.Data));
    // A missing checksum or request context is sent as empty data rather than failing the event.
    request.setConfigChecksum(AsData(MetadataOrEmpty(event, "configChecksum")));
    request.setConfigRequestContext(AsData(MetadataOrEmpty(event, "configRequestContext")));
    auto answer = request.send().then(
        [](capnp::Response<ComponentCallbacks::OnConfigResults>&& r) { return r.getRes(); });
    return awaitCallback(kj::mv(answer), event.Destination, kOnConfigTexts);
  }
  // This line uses the same failure prefix as a failed call, so both cases read alike in the log.
  LogLine({kOnConfigTexts.failed, std::to_string(session_.Id),
           ", error:", "the session has no callbacks"});
  return kj::READY_NOW;
}

kj::Promise<void> WorkerExecutor::deliverCommand(Event event) {
  LogLine({"Received command for", event.Destination});
  KJ_IF_MAYBE (callbacks, session_.Callbacks) {
    auto request = callbacks->onCommandRequest();
    auto command = request.initCommand();
    // Each command field comes from event metadata; an absent key becomes empty text. Only the
    // command data comes from event.Data.
    command.setCmdType(AsText(MetadataOrEmpty(event, "commandType")));
    command.setCmdData(AsData(event.Data));
    command.setInvocationID(AsText(MetadataOrEmpty(event, "invocationId")));
    command.setInvocationType(AsText(MetadataOrEmpty(event, "invocationType")));
    command.setDestination(AsText(MetadataOrEmpty(event, "commandDestination")));
    command.setParameters(AsText(MetadataOrEmpty(event, "parameters")));
    command.setMetadata(AsText(MetadataOrEmpty(event, "metadata")));
    auto answer = request.send().then(
        [](capnp::Response<ComponentCallbacks::OnCommandResults>&& r) { return r.getRes(); });
    return awaitCallback(kj::mv(answer), event.Destination, kOnCommandTexts);
  }
  LogLine({kOnCommandTexts.failed, std::to_string(session_.Id),
           ", error:", "the session has no callbacks"});
  return kj::READY_NOW;
}

kj::Promise<void> WorkerExecutor::sendBeacon(Event event) {
  // Both the beacon type and the component must be present. An empty value passes these checks,
  // because MetadataOf tells absent from empty.
  auto beaconType = MetadataOf(event, "beaconType");
  if (!beaconType) {
    common::log::Log("EventType is missing");
    return kj::READY_NOW;
  }
  auto component = MetadataOf(event, "component");
  if (!component) {
    common::log::Log("Component is missing");
    return kj::READY_NOW;
  }
  LogLine({"Received beacon request from", *component});
  proxy::InProcessRequest request;
  request.method = kj::HttpMethod::PUT;
  // Example: component brantle gives platformServer + "/v1/forward/brantle".
  request.url = context_.platformServer + "/v1/forward/" + *component;
  request.headers = {
      {"Type", *beaconType}, {"Content-Type", "application/json"}, {"Component-ID", *component}};
  // The event is taken by value, so its body can be moved into the request without a copy.
  request.body = std::move(event.Data);
  return proxy::ServeInProcess(context_.proxy, context_.headerTable, std::move(request))
      .then([this, type = *beaconType](common::Result<proxy::InProcessResponse> answer) {
        if (!answer) {
          // A failed request keeps nothing, so any earlier answer of this type stays in place.
          LogLine({"beacon request failed:", answer.error().message()});
          return;
        }
        // Whatever the status: the component reads the answer's body on its next beacon.
        keepBeaconAnswer(type, std::move(answer->body));
      });
}

// The lock covers only the map work; both log lines below are written after it is released.
void WorkerExecutor::keepBeaconAnswer(const std::string& beaconType, std::string body) {
  bool replaced = false;
  std::optional<std::string> evicted;
  {
    std::lock_guard lock(session_.SessionMutex);
    auto& kept = session_.LastBeacon;
    // A type that is already kept is overwritten in place and never causes an eviction.
    replaced = kept.count(beaconType) != 0;
    // Eviction happens only when a new type arrives and 16 are already kept. Example: with
    // arrivals 0 through 15 held, a 17th type drops the answer with arrival 0.
    if (!replaced && kept.size() >= kMaxKeptBeaconAnswers) {
      auto oldest = kept.begin();
      // The map is ordered by type name, not by arrival, so the oldest entry is found by a full
      // scan rather than taken from begin().
      for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->second.arrival < oldest->second.arrival) oldest = it;
      }
      evicted = oldest->first;
      kept.erase(oldest);
    }
    // Each stored answer takes the next stamp of the per-session counter. A replaced type
    // therefore becomes the newest and the last to be evicted.
    kept[beaconType] = BeaconAnswer{std::move(body), session_.NextBeaconArrival++};
  }
  if (replaced) {
    common::log::Logf(
        "Beacon answer of type {} for component {} was not handed out before the next one "
        "arrived; keeping the newer answer",
        common::text::Quote(beaconType), common::log::LogValue(component_));
  }
  if (evicted) {
    common::log::Logf(
        "Beacon answers of {} types are kept for component {}: dropping the oldest, of type {}",
        kMaxKeptBeaconAnswers, common::log::LogValue(component_), common::text::Quote(*evicted));
  }
}

void WorkerExecutor::reportMetric(const Event& event) {
  auto component = MetadataOf(event, "component");
  if (!component) {
    common::log::Log("Component is missing");
    return;
  }
  LogLine({"Received reportMetric request from", *component});
  // Members that are absent or fail to decode keep these defaults: empty strings, value 0 and no
  // tags.
  std::string name, kind, label;
  int64_t value = 0;
  std::map<std::string, std::string> tags;
  // A member that does not decode is skipped; the members decoded so far are used.
  if (auto parsed = common::json::Parse(event.Data); parsed && parsed->is_object()) {
    const auto& doc = *parsed;
    if (const auto* t = common::json::FindMember(doc, "tags"); t != nullptr && t->is_object()) {
      for (const auto& [k, v] : t->items()) {
        // Tag values that are not strings are skipped; the other tags are kept.
        if (v.is_string()) tags[k] = v.get<std::string>();
      }
    }
    (void)common::json::ReadString(doc, "name", name);
    (void)common::json::ReadString(doc, "type", kind);
    (void)common::json::ReadInt(doc, "value", value, "int64");
    (void)common::json::ReadString(doc, "label", label);
  }
  // A component without a registry has its metric dropped quietly.
  (void)context_.metrics.ReportMetric(*component, name, kind, label, value, tags);
}

kj::Promise<void> WorkerExecutor::sendMetrics(Event event) {
  auto component = MetadataOf(event, "component");
  if (!component) {
    common::log::Log("Component is missing");
    return kj::READY_NOW;
  }
  LogLine({"Received reportMetrics request from", *component});
  // The payload is moved out of the event. The continuation captures the component name by value,
  // not this.
  return context_.metrics.SendMetrics(std::move(event.Data))
      .then([component = *component](common::Status sent) {
        // A payload that fails is not kept: the component reports again.
        if (!sent) {
          common::log::Logf("Failed to send metrics payload of {}: {}", component,
                            sent.error().message());
        }
      });
}

}  // namespace hollis::server
