#include "hollis/server/worker_executor.h"

#include <capnp/capability.h>
#include <fmt/format.h>

#include <map>
#include <optional>
#include <utility>

#include "common/json/go_json.h"
#include "common/log/logger.h"
#include "common/rpc/enum_names.h"
#include "hollis/proxy/in_process_call.h"
#include "hollis/server/log_line.h"

namespace hollis::server {
namespace {

using common::rpc::AccErrorCode;
using common::rpc::ComponentCallbacks;

capnp::Data::Reader AsData(const std::string& bytes) {
  return capnp::Data::Reader(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size());
}

capnp::Text::Reader AsText(const std::string& text) {
  return capnp::Text::Reader(text.c_str(), text.size());
}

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

}  // namespace

WorkerExecutor::WorkerExecutor(Session& session, std::string component,
                               const WorkerContext& context, std::size_t capacity)
    : session_(session),
      component_(std::move(component)),
      context_(context),
      queue_(capacity),
      worker_(nullptr) {
  worker_ = run().eagerlyEvaluate(
      [](kj::Exception&& e) { common::log::Log("session worker failed: " + Describe(e)); });
}

WorkerExecutor::~WorkerExecutor() { Stop(); }

void WorkerExecutor::Stop() {
  if (stopped_) return;
  stopped_ = true;
  std::size_t dropped = queue_.Close();
  worker_ = nullptr;  // cancels an event under way
  common::log::Log("Channel is closed; terminating worker");
  if (dropped > 0) {
    common::log::Logf("Dropped {} undelivered events for component {} with sessionId: {}", dropped,
                      component_, session_.Id);
  }
}

kj::Promise<void> WorkerExecutor::run() {
  return queue_.Take().then([this](kj::Maybe<Event> next) -> kj::Promise<void> {
    KJ_IF_MAYBE (event, next) {
      return handle(std::move(*event))
          .then([this]() { return run(); },
                [this](kj::Exception&& e) {
                  common::log::Log("session worker: event failed: " + Describe(e));
                  return run();
                });
    }
    return kj::READY_NOW;
  });
}

kj::Promise<void> WorkerExecutor::handle(Event event) {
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
      LogLine({"Received an event with undefined action", std::to_string(event.Action)});
      return kj::READY_NOW;
  }
}

template <typename T>
kj::Promise<T> WorkerExecutor::withDeadline(kj::Promise<T> promise) {
  if (context_.timer == nullptr) return promise;
  return context_.timer->timeoutAfter(context_.callbackDeadline.count() * kj::MILLISECONDS,
                                      kj::mv(promise));
}

kj::Promise<void> WorkerExecutor::deliverConfig(Event event) {
  LogLine({"Received config change request for", event.Destination});
  std::string id = std::to_string(session_.Id);
  KJ_IF_MAYBE (callbacks, session_.Callbacks) {
    auto request = callbacks->onConfigRequest();
    request.setConfigData(AsData(event.Data));
    request.setConfigChecksum(AsData(MetadataOrEmpty(event, "configChecksum")));
    request.setConfigRequestContext(AsData(MetadataOrEmpty(event, "configRequestContext")));
    auto answer = request.send().then(
        [](capnp::Response<ComponentCallbacks::OnConfigResults>&& r) { return r.getRes(); });
    return withDeadline(kj::mv(answer))
        .then(
            [destination = event.Destination](AccErrorCode res) {
              LogLine(
                  {"Config Change Event results for", destination, ":", common::rpc::Name(res)});
            },
            [id](kj::Exception&& e) {
              LogLine({"onConfig failed for session:", id, ", error:", Describe(e)});
            });
  }
  LogLine({"onConfig failed for session:", id, ", error:", "the session has no callbacks"});
  return kj::READY_NOW;
}

kj::Promise<void> WorkerExecutor::deliverCommand(Event event) {
  LogLine({"Received command for", event.Destination});
  std::string id = std::to_string(session_.Id);
  KJ_IF_MAYBE (callbacks, session_.Callbacks) {
    auto request = callbacks->onCommandRequest();
    auto command = request.initCommand();
    command.setCmdType(AsText(MetadataOrEmpty(event, "commandType")));
    command.setCmdData(AsData(event.Data));
    command.setInvocationID(AsText(MetadataOrEmpty(event, "invocationId")));
    command.setInvocationType(AsText(MetadataOrEmpty(event, "invocationType")));
    command.setDestination(AsText(MetadataOrEmpty(event, "commandDestination")));
    command.setParameters(AsText(MetadataOrEmpty(event, "parameters")));
    command.setMetadata(AsText(MetadataOrEmpty(event, "metadata")));
    auto answer = request.send().then(
        [](capnp::Response<ComponentCallbacks::OnCommandResults>&& r) { return r.getRes(); });
    return withDeadline(kj::mv(answer))
        .then(
            [destination = event.Destination](AccErrorCode res) {
              LogLine({"OnCommand Event results for", destination, ":", common::rpc::Name(res)});
            },
            [id](kj::Exception&& e) {
              LogLine({"onCommand failed for session:", id, ", error:", Describe(e)});
            });
  }
  LogLine({"onCommand failed for session:", id, ", error:", "the session has no callbacks"});
  return kj::READY_NOW;
}

kj::Promise<void> WorkerExecutor::sendBeacon(Event event) {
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
  request.url = context_.platformServer + "/v1/forward/" + *component;
  request.headers = {
      {"Type", *beaconType}, {"Content-Type", "application/json"}, {"Component-ID", *component}};
  request.body = std::move(event.Data);
  return proxy::ServeInProcess(context_.proxy, context_.headerTable, std::move(request))
      .then([this, type = *beaconType](common::Result<proxy::InProcessResponse> answer) {
        if (!answer) {
          LogLine({"beacon request failed:", answer.error().message()});
          return;
        }
        // Whatever the status: the component reads the answer's body on its next beacon.
        keepBeaconAnswer(type, std::move(answer->body));
      });
}

void WorkerExecutor::keepBeaconAnswer(const std::string& beaconType, std::string body) {
  bool replaced = false;
  {
    std::lock_guard lock(session_.SessionMutex);
    auto [it, inserted] = session_.LastBeacon.insert_or_assign(beaconType, std::move(body));
    replaced = !inserted;
  }
  if (replaced) {
    common::log::Logf(
        "Beacon answer of type {} for component {} was not handed out before the next one "
        "arrived; keeping the newer answer",
        beaconType, component_);
  }
}

void WorkerExecutor::reportMetric(const Event& event) {
  auto component = MetadataOf(event, "component");
  if (!component) {
    common::log::Log("Component is missing");
    return;
  }
  LogLine({"Received reportMetric request from", *component});
  std::string name, kind, label;
  int64_t value = 0;
  std::map<std::string, std::string> tags;
  // A member that does not decode is skipped; the members decoded so far are used.
  if (auto parsed = common::json::Parse(event.Data); parsed && parsed->is_object()) {
    const auto& doc = *parsed;
    if (const auto* t = common::json::FindMember(doc, "tags"); t != nullptr && t->is_object()) {
      for (const auto& [k, v] : t->items()) {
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
