// The Hollis methods other than register and unregister. Each runs on the event loop thread and
// never blocks it: platform requests go through the proxy handler in-process as promises, and
// queueing an event waits (as a promise) only on the destination session's own queue.

#include <fmt/format.h>

#include <utility>

#include "common/http/header_map.h"
#include "common/json/go_json.h"
#include "common/log/logger.h"
#include "common/rpc/enum_names.h"
#include "hollis/metrics/metrics_server.h"
#include "hollis/proxy/in_process_call.h"
#include "hollis/server/header_text.h"
#include "hollis/server/hollis_server.h"
#include "hollis/server/log_line.h"

namespace hollis::server {
namespace {

using common::json::Json;
using common::rpc::AccErrorCode;
using common::rpc::CommandStatus;

constexpr char kForwardPath[] = "/v1/forward/";
// UpdateCommandStatus PUTs to this path as it is, with no component name appended.
constexpr char kStatusPath[] = "/webapi/v1/beacon/osquery";

// Wraps a value that is already known in a resolved promise, so early exits return the same
// promise type as the paths that wait on the proxy or the queue.
template <typename T>
kj::Promise<T> Ready(T value) {
  return kj::Promise<T>(std::move(value));
}

// Used both when no component owns the command type and when the owner's session drops the event
// while it waits, so the caller sees the same text in both cases.
common::Error NotRegistered(const std::string& commandType) {
  return common::Error(fmt::format("command {} is not registered for any component", commandType));
}

// The answer to an event that was not queued: `noSession` when it was dropped because its session
// ended; accErrorNotAllowed when it was refused because too many producers were waiting already
// (the caller may try again later).
AccErrorCode NotQueued(Admission admission, AccErrorCode noSession) {
  // Callers test for kQueued before they call this, so any admission other than kRefused here, in
  // practice kDropped, yields `noSession`.
  return admission == Admission::kRefused ? AccErrorCode::ACC_ERROR_NOT_ALLOWED : noSession;
}

// The caller's component name, or the lookup error (logged).
common::Result<std::string> ResolveCaller(const HollisServer& server, int32_t sessionId) {
  // The lookup error goes back to the caller unchanged after it is logged. For an unknown id the
  // test expects the line "failed to get component session does not exist for id 12345678".
  auto component = server.getComponent(sessionId);
  if (!component) LogLine({"failed to get component", component.error().message()});
  return component;
}

// Maps the four RPC verbs. A value outside the enumeration, for example one cast from a number,
// matches no case, falls out of the switch and gives nullopt.
std::optional<kj::HttpMethod> MethodOf(common::rpc::HttpVerb verb) {
  switch (verb) {
    case common::rpc::HttpVerb::GET:
      return kj::HttpMethod::GET;
    case common::rpc::HttpVerb::POST:
      return kj::HttpMethod::POST;
    case common::rpc::HttpVerb::PUT:
      return kj::HttpMethod::PUT;
    case common::rpc::HttpVerb::DELETE:
      return kj::HttpMethod::DELETE;
  }
  return std::nullopt;
}

// Turns the letter-spaced enum names into the plain upper-case words written into the status body.
// A numeric value with no case gives nullopt, which UpdateCommandStatus answers with
// ACC_INVALID_INPUT.
std::optional<std::string> StatusText(CommandStatus status) {
  switch (status) {
    case CommandStatus::COMMAND_R_E_C_E_I_V_E_D:
      return "RECEIVED";
    case CommandStatus::COMMAND_R_U_N_N_I_N_G:
      return "RUNNING";
    case CommandStatus::COMMAND_C_O_M_P_L_E_T_E_D:
      return "COMPLETED";
    case CommandStatus::COMMAND_E_R_R_O_R:
      return "ERROR";
  }
  return std::nullopt;
}

// A suffix becomes part of the request line: no blanks or control bytes.
bool IsValidSuffix(const std::string& suffix) {
  // Reading bytes as unsigned char lets bytes from 0x80 up, such as UTF-8, pass; read as signed
  // they would be negative and fail the <= 0x20 test.
  for (unsigned char c : suffix) {
    // Space, the C0 controls and DEL are refused. "/items?x=1" passes, but "/a b" and any suffix
    // that holds CR or LF fail.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Decodes a tags document: a JSON object whose members are all texts.
common::Result<Json> DecodeTags(const std::string& tags) {
  auto parsed = common::json::Parse(tags);
  // A document that does not parse, an empty one included, returns the parser's error unchanged;
  // ReportMetric then answers with that error, not with a result code.
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) {
    // The message names the kind that was found. For example, a top-level array gives "json:
    // cannot unmarshal array into ...".
    return common::Error("json: cannot unmarshal " + std::string(common::json::KindName(*parsed)) +
                         " into Go value of type map[string]string");
  }
  // Every member is checked before anything is built, so one bad member fails the whole document
  // and no partial map comes out. For example, {"a":1} fails with "cannot unmarshal number".
  for (const auto& [name, value] : parsed->items()) {
    if (!value.is_string() && !value.is_null()) {
      return common::Error("json: cannot unmarshal " + std::string(common::json::KindName(value)) +
                           " into Go value of type string");
    }
  }
  Json tagObject = Json::object();
  for (const auto& [name, value] : parsed->items()) {
    // A null member becomes an empty text. A text member is copied as it is.
    tagObject[name] = value.is_null() ? "" : value.get<std::string>();
  }
  // Keys come out sorted: the test sends {"b":"2","a":"1"} and the metrics server sees a=1,b=2.
  return common::json::SortKeys(tagObject);
}

// Groups the response headers under their canonical keys, with the values of each key kept in
// arrival order, and sorts the keys. For example, x-b:2, X-A:1, x-a:3 becomes
// {"X-A":["1","3"],"X-B":["2"]}.
std::string EncodeHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  Json doc = Json::object();
  for (const auto& [name, value] : headers) {
    std::string key = CanonicalHeaderKey(name);
    if (!doc.contains(key)) doc[key] = Json::array();
    doc[key].push_back(value);
  }
  return common::json::Marshal(common::json::SortKeys(doc));
}

}  // namespace

kj::Promise<common::Result<HollisServer::HttpAnswer>> HollisServer::sendHttpRequest(
    const std::string& component, std::string url, kj::HttpMethod method,
    const std::string& requestType, std::string body, const std::string& headersDocument) {
  using Answer = common::Result<HttpAnswer>;
  // The peer's headers document must parse and must be a JSON object. An empty string or "[]"
  // fails here, before any request is built.
  auto parsed = common::json::Parse(headersDocument);
  if (!parsed) return Ready<Answer>(parsed.error());
  if (!parsed->is_object()) {
    return Ready<Answer>(common::Error("json: cannot unmarshal " +
                                       std::string(common::json::KindName(*parsed)) +
                                       " into Go value of type map[string]interface {}"));
  }
  common::http::HeaderMap headers;
  for (const auto& [name, value] : parsed->items()) {
    // HeaderValueText turns non-text values into header text; the test sees 1234567 arrive as
    // "1.234567e+06" and true as "true".
    headers.Set(CanonicalHeaderKey(name), HeaderValueText(value));
  }
  // Type and Component-ID are set after the peer's headers, so they replace any peer header of the
  // same canonical name. For example, "type":"overridden" arrives as Type: lookup.
  headers.Set("Type", requestType);
  headers.Set("Component-ID", component);

  proxy::InProcessRequest request;
  request.method = method;
  request.url = std::move(url);
  request.headers = headers.entries();
  request.body = std::move(body);
  // The request is served in-process through proxy_ as a promise. A transport error passes through
  // as an error, while any HTTP status, 404 or 500 included, becomes an answer and is judged by
  // the caller.
  return proxy::ServeInProcess(proxy_, workerContext_.headerTable, std::move(request))
      .then([](common::Result<proxy::InProcessResponse> served) -> Answer {
        if (!served) return served.error();
        HttpAnswer answer;
        answer.statusCode = served->statusCode;
        answer.headers = EncodeHeaders(served->headers);
        answer.body = std::move(served->body);
        return answer;
      });
}

kj::Promise<common::Result<AccErrorCode>> HollisServer::UploadEvent(int32_t sessionId,
                                                                    std::string eventType,
                                                                    std::string data) {
  using Reply = common::Result<AccErrorCode>;
  auto component = ResolveCaller(*this, sessionId);
  // An unknown session is answered with a result code, not with an error.
  if (!component) return Ready<Reply>(AccErrorCode::ACC_ERROR_NOT_CONNECTED);
  return sendHttpRequest(*component, platformServer_ + kForwardPath + *component,
                         kj::HttpMethod::PUT, eventType, std::move(data),
                         R"({"Content-Type":"application/json"})")
      .then([](common::Result<HttpAnswer> answer) -> Reply {
        if (!answer) return answer.error();
        // Any 2xx counts as delivered: 204 gives ACC_SUCCESS and 500 gives ACC_ERROR_EXTERNAL.
        bool ok = answer->statusCode >= 200 && answer->statusCode <= 299;
        return ok ? AccErrorCode::ACC_SUCCESS : AccErrorCode::ACC_ERROR_EXTERNAL;
      });
}

kj::Promise<HollisServer::BeaconReply> HollisServer::Beacon(int32_t sessionId,
                                                            std::string beaconType,
                                                            std::string data) {
  // sessions_ is searched by id under mu_, since its entries are visited as name and session
  // pairs. Holding a shared_ptr copy keeps the session usable after the lock is released.
  std::shared_ptr<Session> session;
  std::string component;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, s] : sessions_) {
      if (s->Id == sessionId) {
        session = s;
        component = name;
        break;
      }
    }
  }
  BeaconReply reply;
  if (!session) {
    LogLine({"Session does not exist for id ", std::to_string(sessionId)});
    reply.res = AccErrorCode::ACC_ERROR_NOT_CONNECTED;
    return Ready(std::move(reply));
  }
  {
    // The answer stored for this beacon type from an earlier beacon is handed out with this call,
    // so each call returns the answer to the previous beacon of that type. It is erased so it is
    // handed out only once.
    std::lock_guard lock(session->SessionMutex);
    if (auto it = session->LastBeacon.find(beaconType); it != session->LastBeacon.end()) {
      reply.response = std::move(it->second.body);
      session->LastBeacon.erase(it);
    }
  }
  // The beacon type and component travel in the metadata, next to the component named as
  // destination.
  Event event{.Action = kBeaconEvent,
              .Destination = component,
              .Data = std::move(data),
              .Metadata = {{"beaconType", beaconType}, {"component", component}}};
  return Queue(std::move(event))
      .then([session, beaconType, reply = std::move(reply)](Admission admission) mutable {
        // Once the event is queued, the caller gets the answer taken above, or an empty response
        // if none was stored.
        if (admission == Admission::kQueued) return std::move(reply);
        // Not sent: an answer taken for this call goes back for the next one, unless a newer one
        // arrived meanwhile.
        if (!reply.response.empty()) {
          std::lock_guard lock(session->SessionMutex);
          // try_emplace keeps an answer that was stored meanwhile and drops the returned one. A
          // returned answer gets a new arrival number from the session's counter, under
          // SessionMutex.
          session->LastBeacon.try_emplace(
              beaconType, BeaconAnswer{std::move(reply.response), session->NextBeaconArrival++});
        }
        // The response is left empty so the caller receives no answer together with a failure
        // code.
        return BeaconReply{.res = NotQueued(admission, AccErrorCode::ACC_ERROR_NOT_CONNECTED),
                           .response = {}};
      });
}

kj::Promise<AccErrorCode> HollisServer::NotifyConfig(std::string targetComponent,
                                                     std::string configData,
                                                     std::string configChecksum,
                                                     std::string configRequestContext) {
  // Nothing is queued for a target without a session; the test checks that no worker appears for
  // it.
  if (SessionFor(targetComponent) == nullptr) return Ready(AccErrorCode::ACC_ERROR_INTERNAL);
  Event event{.Action = kConfigEvent,
              .Destination = targetComponent,
              .Data = std::move(configData),
              .Metadata = {{"configChecksum", std::move(configChecksum)},
                           {"configRequestContext", std::move(configRequestContext)}}};
  // A dropped event gives ACC_ERROR_INTERNAL and a refused one gives ACC_ERROR_NOT_ALLOWED.
  return Queue(std::move(event)).then([](Admission admission) {
    return admission == Admission::kQueued ? AccErrorCode::ACC_SUCCESS
                                           : NotQueued(admission, AccErrorCode::ACC_ERROR_INTERNAL);
  });
}

kj::Promise<common::Result<HollisServer::HttpReply>> HollisServer::HttpRequest(
    int32_t sessionId, std::string requestType, common::rpc::HttpVerb verb, std::string suffix,
    std::string headers, std::string body) {
  using Reply = common::Result<HttpReply>;
  // A verb outside the enumeration gives an empty method, which HTTP reads as GET.
  kj::HttpMethod method = MethodOf(verb).value_or(kj::HttpMethod::GET);
  // The caller is resolved before the suffix is checked, so an unknown session reports the lookup
  // error even when its suffix is also bad.
  auto component = ResolveCaller(*this, sessionId);
  if (!component) return Ready<Reply>(component.error());
  // A bad suffix is rejected here, so it never reaches the proxy.
  if (!IsValidSuffix(suffix)) {
    return Ready<Reply>(common::Error("invalid URL suffix: blanks and control bytes refused"));
  }
  // The suffix is appended as it is: "/items?x=1" gives ".../v1/forward/Ostrel/items?x=1". The raw
  // headers document is parsed in sendHttpRequest.
  return sendHttpRequest(*component, platformServer_ + kForwardPath + *component + suffix, method,
                         requestType, std::move(body), headers)
      .then([](common::Result<HttpAnswer> answer) -> Reply {
        if (!answer) return answer.error();
        HttpReply reply;
        reply.statusCode = answer->statusCode;
        reply.responseHeaders = std::move(answer->headers);
        reply.responseBody = std::move(answer->body);
        reply.res = AccErrorCode::ACC_SUCCESS;
        return reply;
      });
}

kj::Promise<common::Result<AccErrorCode>> HollisServer::ReportMetric(int32_t sessionId,
                                                                     Metric metric) {
  using Reply = common::Result<AccErrorCode>;
  auto component = ResolveCaller(*this, sessionId);
  if (!component) return Ready<Reply>(AccErrorCode::ACC_ERROR_NOT_CONNECTED);
  // Pointers avoid copying the three texts. They are checked in the order name, label, kind, and
  // only the first empty one is logged.
  for (auto [argument, text] : {std::pair<const char*, const std::string*>{"name", &metric.name},
                                {"label", &metric.label},
                                {"kind", &metric.kind}}) {
    if (text->empty()) {
      common::log::Log(std::string("failed to get argument: ") + argument);
      // A missing argument is answered with success but queues nothing; the metrics server then
      // records no call for it.
      return Ready<Reply>(AccErrorCode::ACC_SUCCESS);
    }
  }
  // Tags are decoded only once all three arguments are present. A decoding failure returns an
  // error, which reaches the peer as an exception, unlike a missing argument.
  auto tags = DecodeTags(metric.tags);
  if (!tags) {
    LogLine({"failed to unmarshal tag map, err: ", tags.error().message()});
    return Ready<Reply>(tags.error());
  }
  Json body = Json::object();
  body["tags"] = *tags;
  body["name"] = metric.name;
  body["type"] = metric.kind;
  body["value"] = metric.value;
  body["label"] = metric.label;
  // The event goes to the core component's session, not to the caller's, so the reporter's name
  // has to travel in the metadata. The test sees the worker for "hollis" appear only after the
  // first metric.
  Event event{.Action = kMetricEvent,
              .Destination = metrics::kCoreComponent,
              .Data = common::json::Marshal(body),
              .Metadata = {{"component", *component}}};
  return Queue(std::move(event)).then([](Admission admission) -> Reply {
    return admission == Admission::kQueued
               ? AccErrorCode::ACC_SUCCESS
               : NotQueued(admission, AccErrorCode::ACC_ERROR_NOT_CONNECTED);
  });
}

kj::Promise<AccErrorCode> HollisServer::ReportMetrics(int32_t sessionId, std::string data) {
  auto component = ResolveCaller(*this, sessionId);
  // The lookup error is logged and answered with a result code only.
  if (!component) return Ready(AccErrorCode::ACC_ERROR_NOT_CONNECTED);
  // The upload runs on the caller's own worker: a slow platform then holds back only the
  // component that reported, never the metrics of everyone else.
  Event event{.Action = kMetricsPayloadEvent,
              .Destination = *component,
              .Data = std::move(data),
              .Metadata = {{"component", *component}}};
  return Queue(std::move(event)).then([](Admission admission) {
    return admission == Admission::kQueued
               ? AccErrorCode::ACC_SUCCESS
               : NotQueued(admission, AccErrorCode::ACC_ERROR_NOT_CONNECTED);
  });
}

// Answered at once, without a promise: the environment comes from proxy_ synchronously.
HollisServer::EnvReply HollisServer::GetEnv(int32_t sessionId) {
  EnvReply reply;
  auto component = ResolveCaller(*this, sessionId);
  if (!component) {
    reply.res = AccErrorCode::ACC_ERROR_NOT_CONNECTED;
    return reply;
  }
  auto env = proxy_.GetEnv();
  // When the proxy has no environment, the test logs "env data is nil" and the caller gets
  // ACC_ERROR_INTERNAL with empty props.
  if (!env) {
    LogLine({"unable to fetch GetEnv:", env.error().message()});
    reply.res = AccErrorCode::ACC_ERROR_INTERNAL;
    return reply;
  }
  // Unlike the other documents here, this one is not passed through SortKeys; the test expects the
  // keys in the order they are written.
  Json doc = Json::object();
  doc["ProxyServer"] = env->ProxyServer;
  doc["ProxyAuth"] = env->ProxyAuth;
  doc["Region"] = env->Region;
  doc["ClientId"] = env->ClientId;
  reply.props = common::json::Marshal(doc);
  reply.res = AccErrorCode::ACC_SUCCESS;
  return reply;
}

kj::Promise<common::Result<AccErrorCode>> HollisServer::NotifyCommand(Command command) {
  using Reply = common::Result<AccErrorCode>;
  common::log::Log("DEBUG: NotifyCommand received from client");
  // The owner is the component that registered this command type, and the event is routed to its
  // session.
  auto owner = CommandOwner(command.cmdType);
  if (!owner) return Ready<Reply>(NotRegistered(command.cmdType));
  // The event is built before the lambda below takes command.cmdType by move. The metadata
  // therefore holds a copy, and reversing the order would leave it empty.
  Event event{.Action = kCommandEvent,
              .Destination = *owner,
              .Data = std::move(command.cmdData),
              .Metadata = {{"commandType", command.cmdType},
                           {"invocationId", command.invocationID},
                           {"invocationType", command.invocationType},
                           {"commandDestination", command.destination},
                           {"parameters", command.parameters},
                           {"metadata", command.metadata}}};
  return Queue(std::move(event))
      .then([type = std::move(command.cmdType)](Admission admission) -> Reply {
        // Every admission value has a case, so control reaches the end only for kDropped.
        switch (admission) {
          case Admission::kQueued:
            return AccErrorCode::ACC_SUCCESS;
          case Admission::kRefused:
            return NotQueued(admission, AccErrorCode::ACC_ERROR_INTERNAL);
          case Admission::kDropped:
            break;
        }
        // The owner unregistered while the command waited: as if it had never registered.
        return NotRegistered(type);
      });
}

kj::Promise<common::Result<AccErrorCode>> HollisServer::UpdateCommandStatus(
    int32_t sessionId, CommandStatus status, std::string message, std::string invocationId) {
  using Reply = common::Result<AccErrorCode>;
  common::log::Log("Received UpdateCommandStatus");
  // The status is checked before the session, so an unknown status is answered ACC_INVALID_INPUT
  // even for an unknown session.
  auto text = StatusText(status);
  if (!text) {
    LogLine({"Unknown command status: ", common::rpc::Name(status)});
    return Ready<Reply>(AccErrorCode::ACC_INVALID_INPUT);
  }
  Json body = Json::object();
  body["message"] = message;
  body["status"] = *text;
  Json headers = Json::object();
  headers["Content-Type"] = "application/json";
  headers["Invocation-ID"] = invocationId;
  auto component = ResolveCaller(*this, sessionId);
  // Unlike UploadEvent, an unknown session here reaches the peer as an error, not as a result
  // code.
  if (!component) return Ready<Reply>(component.error());
  return sendHttpRequest(*component, platformServer_ + kStatusPath, kj::HttpMethod::PUT,
                         "updateStatus", common::json::Marshal(body),
                         common::json::Marshal(headers))
      .then([](common::Result<HttpAnswer> answer) -> Reply {
        if (!answer) return answer.error();
        // Only exactly 202 counts: a 200 gives ACC_ERROR_EXTERNAL.
        return answer->statusCode == 202 ? AccErrorCode::ACC_SUCCESS
                                         : AccErrorCode::ACC_ERROR_EXTERNAL;
      });
}

}  // namespace hollis::server
