#include "hollis/server/hollis_rpc.h"

#include <string>

#include "common/rpc/rpc_text.h"

namespace hollis::server {
namespace {

// The call ends with this text as its exception reason.
kj::Promise<void> Fail(const std::string& message) {
  return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                       kj::heapString(message.data(), message.size()));
}

kj::Promise<void> NotYetAvailable(const char* method) {
  return Fail(std::string("method ") + method + " is not yet available");
}

}  // namespace

kj::Promise<void> HollisRpc::register_(RegisterContext context) {
  auto params = context.getParams();
  std::string name = common::rpc::TextToString(params.getComponentName());
  kj::Maybe<common::rpc::ComponentCallbacks::Client> callbacks;
  if (params.hasCallbacks()) callbacks = params.getCallbacks();
  auto initContext = params.getInitContext();
  auto result = server_.Register(
      name, kj::mv(callbacks),
      std::string_view(reinterpret_cast<const char*>(initContext.begin()), initContext.size()));
  if (!result) return Fail(result.error().message());
  auto results = context.getResults();
  results.setSessionId(result->sessionId);
  results.setRes(result->res);
  return kj::READY_NOW;
}

kj::Promise<void> HollisRpc::unregister(UnregisterContext context) {
  int32_t id = context.getParams().getSessionId();
  context.releaseParams();
  server_.UnregisterInternal(id);
  return kj::READY_NOW;
}

kj::Promise<void> HollisRpc::uploadEvent(UploadEventContext) {
  return NotYetAvailable("uploadEvent");
}
kj::Promise<void> HollisRpc::beacon(BeaconContext) { return NotYetAvailable("beacon"); }
kj::Promise<void> HollisRpc::notifyConfig(NotifyConfigContext) {
  return NotYetAvailable("notifyConfig");
}
kj::Promise<void> HollisRpc::httpRequest(HttpRequestContext) {
  return NotYetAvailable("httpRequest");
}
kj::Promise<void> HollisRpc::reportMetric(ReportMetricContext) {
  return NotYetAvailable("reportMetric");
}
kj::Promise<void> HollisRpc::reportMetrics(ReportMetricsContext) {
  return NotYetAvailable("reportMetrics");
}
kj::Promise<void> HollisRpc::getEnv(GetEnvContext) { return NotYetAvailable("getEnv"); }
kj::Promise<void> HollisRpc::notifyCommand(NotifyCommandContext) {
  return NotYetAvailable("notifyCommand");
}
kj::Promise<void> HollisRpc::updateCommandStatus(UpdateCommandStatusContext) {
  return NotYetAvailable("updateCommandStatus");
}

}  // namespace hollis::server
