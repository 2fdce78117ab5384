#pragma once

#include <memory>

#include "common/rpc/api.capnp.h"
#include "hollis/server/hollis_server.h"

namespace hollis::server {

// The Hollis capability of one RPC connection: a thin adapter over the shared HollisServer. Every
// call may be cancelled: a caller that gives up or disconnects withdraws an event still waiting
// for room. Event loop thread only.
class HollisRpc final : public common::rpc::Hollis::Server {
 public:
  // `connection`: the state of the connection this capability is served on.
  explicit HollisRpc(HollisServer& server,
                     std::shared_ptr<const RpcConnectionState> connection = nullptr)
      : server_(server), connection_(std::move(connection)) {}

  kj::Promise<void> register_(RegisterContext context) override;
  kj::Promise<void> unregister(UnregisterContext context) override;

  kj::Promise<void> uploadEvent(UploadEventContext context) override;
  kj::Promise<void> beacon(BeaconContext context) override;
  kj::Promise<void> notifyConfig(NotifyConfigContext context) override;
  kj::Promise<void> httpRequest(HttpRequestContext context) override;
  kj::Promise<void> reportMetric(ReportMetricContext context) override;
  kj::Promise<void> reportMetrics(ReportMetricsContext context) override;
  kj::Promise<void> getEnv(GetEnvContext context) override;
  kj::Promise<void> notifyCommand(NotifyCommandContext context) override;
  kj::Promise<void> updateCommandStatus(UpdateCommandStatusContext context) override;

 private:
  HollisServer& server_;
  std::shared_ptr<const RpcConnectionState> connection_;
};

}  // namespace hollis::server
