#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hollis/listener/rpc_listener.h"
#include "hollis/metrics/metrics_server.h"
#include "hollis/proxy/proxy_handler.h"
#include "hollis/server/hollis_server.h"
#include "hollis/testing/loop_thread.h"

namespace hollis::testing {

// Records the registry calls of the hub.
class FakeMetricsServer final : public metrics::MetricsServer {
 public:
  void Start() override {}
  void AddRegistry(const std::string& component) override;
  common::Status RemoveRegistry(const std::string& component) override;
  // "add:<name>" and "remove:<name>" in call order.
  std::vector<std::string> Calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Answers every request with 204 and no body.
class NoContentProxyHandler final : public proxy::ProxyHandler {
 public:
  kj::Promise<void> request(kj::HttpMethod method, kj::StringPtr url,
                            const kj::HttpHeaders& headers, kj::AsyncInputStream& requestBody,
                            Response& response) override;
  common::Status StartConfMonitor() override { return common::Status::Ok(); }

 private:
  kj::HttpHeaderTable table_;
};

// The hub's RPC service on a unix socket, served from a loop thread of its own: real sockets,
// real Cap'n Proto connections, the real HollisServer behind them.
class InProcessHollis final {
 public:
  explicit InProcessHollis(std::string socketPath, server::HollisServer::RandomFn random = nullptr);
  ~InProcessHollis();

  // Thread-safe lookups only from other threads; use RunOnLoop for anything holding capabilities.
  server::HollisServer& server() { return *server_; }
  FakeMetricsServer& metrics() { return metrics_; }
  LoopThread& loop() { return loop_; }

  // Closes the listener and every connection, as a dying hollis would. The registry stays.
  void Stop();

 private:
  std::string socketPath_;
  NoContentProxyHandler proxy_;
  FakeMetricsServer metrics_;
  std::unique_ptr<server::HollisServer> server_;
  LoopThread loop_;
  // Loop-thread objects, created and destroyed there.
  struct Serving;
  std::unique_ptr<Serving> serving_;
};

}  // namespace hollis::testing
