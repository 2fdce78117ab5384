/*
 * Serves each call of the Hollis RPC interface. It copies the parameters out of the request,
 * releases the request, hands the values to the shared HollisServer, then writes the server's
 * answer into the call's results. An error that the server returns as a Result or Status ends the
 * call with a failed exception carrying the message. Outcomes given as an AccErrorCode are
 * ordinary results. Calls that may wait allow cancellation, so a caller that gives up causes the
 * server's promise to be dropped.
 */
#include "hollis/server/hollis_rpc.h"

#include <string>
#include <utility>

#include "common/rpc/rpc_text.h"

namespace hollis::server {
namespace {

using common::rpc::AccErrorCode;

// The call ends with this text as its exception reason.
kj::Promise<void> Fail(const std::string& message) {
  // The exception is turned into a rejected promise, so a handler can return it just as it returns
  // READY_NOW.
  return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                       kj::heapString(message.data(), message.size()));
}

std::string TextOf(capnp::Text::Reader text) { return common::rpc::TextToString(text); }

std::string BytesOf(capnp::Data::Reader data) {
  // Copies the bytes, so the string stays valid after releaseParams frees the request.
  return std::string(reinterpret_cast<const char*>(data.begin()), data.size());
}

capnp::Data::Reader AsData(const std::string& bytes) {
  // Points into `bytes` without copying, so the string must outlive the results setter that writes
  // them.
  return capnp::Data::Reader(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size());
}

}  // namespace

kj::Promise<void> HollisRpc::register_(RegisterContext context) {
  auto params = context.getParams();
  std::string name = TextOf(params.getComponentName());
  kj::Maybe<common::rpc::ComponentCallbacks::Client> callbacks;
  // Callbacks are optional; without them the session is registered with none.
  if (params.hasCallbacks()) callbacks = params.getCallbacks();
  auto initContext = params.getInitContext();
  auto result = server_.Register(
      name, kj::mv(callbacks),
      std::string_view(reinterpret_cast<const char*>(initContext.begin()), initContext.size()),
      connection_);
  // A bad initContext, no free id or a command type already taken fails the call. An unknown
  // component instead gets ACC_INVALID_INPUT as a normal result.
  if (!result) return Fail(result.error().message());
  auto results = context.getResults();
  results.setSessionId(result->sessionId);
  results.setRes(result->res);
  return kj::READY_NOW;
}

kj::Promise<void> HollisRpc::unregister(UnregisterContext context) {
  int32_t id = context.getParams().getSessionId();
  // Only the id is needed, so the request is freed at once.
  context.releaseParams();
  // The call is refused only for the service's own session id; an id that matches no session still
  // succeeds.
  if (auto refused = server_.Unregister(id); !refused) return Fail(refused.error().message());
  return kj::READY_NOW;
}

kj::Promise<void> HollisRpc::uploadEvent(UploadEventContext context) {
  // Lets the call's promise, and with it the server's, be dropped when the caller cancels or
  // disconnects.
  context.allowCancellation();
  auto params = context.getParams();
  int32_t id = params.getSessionId();
  std::string eventType = TextOf(params.getEventType());
  std::string data = BytesOf(params.getData());
  // Every parameter has already been copied, so the request can be freed before a possibly long
  // wait.
  context.releaseParams();
  return server_.UploadEvent(id, std::move(eventType), std::move(data))
      .then([context](common::Result<AccErrorCode> res) mutable -> kj::Promise<void> {
        if (!res) return Fail(res.error().message());
        context.getResults().setRes(*res);
        return kj::READY_NOW;
      });
}

kj::Promise<void> HollisRpc::beacon(BeaconContext context) {
  context.allowCancellation();
  auto params = context.getParams();
  int32_t id = params.getSessionId();
  std::string beaconType = TextOf(params.getBeaconType());
  std::string data = BytesOf(params.getData());
  context.releaseParams();
  return server_.Beacon(id, std::move(beaconType), std::move(data))
      .then([context](HollisServer::BeaconReply reply) mutable {
        auto results = context.getResults();
        results.setRes(reply.res);
        results.setResponse(AsData(reply.response));
      });
}

kj::Promise<void> HollisRpc::notifyConfig(NotifyConfigContext context) {
  context.allowCancellation();
  auto params = context.getParams();
  std::string target = TextOf(params.getTargetComponent());
  std::string data = BytesOf(params.getConfigData());
  std::string checksum = BytesOf(params.getConfigChecksum());
  std::string requestContext = BytesOf(params.getConfigRequestContext());
  context.releaseParams();
  return server_
      .NotifyConfig(std::move(target), std::move(data), std::move(checksum),
                    std::move(requestContext))
      .then([context](AccErrorCode res) mutable { context.getResults().setRes(res); });
}

kj::Promise<void> HollisRpc::httpRequest(HttpRequestContext context) {
  context.allowCancellation();
  auto params = context.getParams();
  int32_t id = params.getSessionId();
  std::string requestType = TextOf(params.getRequestType());
  common::rpc::HttpVerb verb = params.getVerb();
  std::string suffix = TextOf(params.getSuffix());
  std::string headers = BytesOf(params.getRequestHeaders());
  std::string body = BytesOf(params.getRequestBody());
  context.releaseParams();
  return server_
      .HttpRequest(id, std::move(requestType), verb, std::move(suffix), std::move(headers),
                   std::move(body))
      .then([context](common::Result<HollisServer::HttpReply> reply) mutable -> kj::Promise<void> {
        if (!reply) return Fail(reply.error().message());
        auto results = context.getResults();
        // Both codes and both byte strings are always written, even when a string is empty.
        results.setStatusCode(reply->statusCode);
        results.setRes(reply->res);
        results.setResponseHeaders(AsData(reply->responseHeaders));
        results.setResponseBody(AsData(reply->responseBody));
        return kj::READY_NOW;
      });
}

kj::Promise<void> HollisRpc::reportMetric(ReportMetricContext context) {
  context.allowCancellation();
  auto params = context.getParams();
  int32_t id = params.getSessionId();
  HollisServer::Metric metric;
  metric.value = params.getValue();
  metric.name = TextOf(params.getName());
  metric.label = TextOf(params.getLabel());
  metric.kind = TextOf(params.getKind());
  metric.tags = BytesOf(params.getTags());
  context.releaseParams();
  return server_.ReportMetric(id, std::move(metric))
      .then([context](common::Result<AccErrorCode> res) mutable -> kj::Promise<void> {
        if (!res) return Fail(res.error().message());
        context.getResults().setRes(*res);
        return kj::READY_NOW;
      });
}

kj::Promise<void> HollisRpc::reportMetrics(ReportMetricsContext context) {
  context.allowCancellation();
  auto params = context.getParams();
  int32_t id = params.getSessionId();
  std::string data = BytesOf(params.getData());
  context.releaseParams();
  return server_.ReportMetrics(id, std::move(data)).then([context](AccErrorCode res) mutable {
    context.getResults().setRes(res);
  });
}

kj::Promise<void> HollisRpc::getEnv(GetEnvContext context) {
  int32_t id = context.getParams().getSessionId();
  context.releaseParams();
  // GetEnv answers at once from server state, so this handler does not allow cancellation.
  HollisServer::EnvReply reply = server_.GetEnv(id);
  auto results = context.getResults();
  results.setRes(reply.res);
  // Props are set only when non-empty, so an empty string leaves the field unset rather than set
  // to empty data.
  if (!reply.props.empty()) results.setProps(AsData(reply.props));
  return kj::READY_NOW;
}

kj::Promise<void> HollisRpc::notifyCommand(NotifyCommandContext context) {
  context.allowCancellation();
  // The command is a struct of its own, and every field is copied before the request is released.
  auto command = context.getParams().getCommand();
  HollisServer::Command fields;
  fields.cmdType = TextOf(command.getCmdType());
  fields.invocationType = TextOf(command.getInvocationType());
  fields.cmdData = BytesOf(command.getCmdData());
  fields.parameters = TextOf(command.getParameters());
  fields.destination = TextOf(command.getDestination());
  fields.metadata = TextOf(command.getMetadata());
  fields.invocationID = TextOf(command.getInvocationID());
  context.releaseParams();
  return server_.NotifyCommand(std::move(fields))
      .then([context](common::Result<AccErrorCode> res) mutable -> kj::Promise<void> {
        if (!res) return Fail(res.error().message());
        context.getResults().setRes(*res);
        return kj::READY_NOW;
      });
}

kj::Promise<void> HollisRpc::updateCommandStatus(UpdateCommandStatusContext context) {
  context.allowCancellation();
  auto params = context.getParams();
  int32_t id = params.getSessionId();
  common::rpc::CommandStatus status = params.getCommandStatus();
  std::string message = TextOf(params.getCommandMessage());
  std::string invocationId = TextOf(params.getInvocationId());
  context.releaseParams();
  return server_.UpdateCommandStatus(id, status, std::move(message), std::move(invocationId))
      .then([context](common::Result<AccErrorCode> res) mutable -> kj::Promise<void> {
        if (!res) return Fail(res.error().message());
        context.getResults().setRes(*res);
        return kj::READY_NOW;
      });
}

}  // namespace hollis::server
