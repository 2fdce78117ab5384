#pragma once

#include <chrono>
#include <cstdint>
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

// Records the calls of the hub on the metrics server.
class FakeMetricsServer final : public metrics::MetricsServer {
 public:
  void Start() override {}
  void AddRegistry(const std::string& component) override;
  common::Status RemoveRegistry(const std::string& component) override;
  // Records "metric:<component>:<name>:<kind>:<label>:<value>:<tags as k=v,...>".
  common::Status ReportMetric(const std::string& component, const std::string& name,
                              const std::string& kind, const std::string& label, int64_t value,
                              const std::map<std::string, std::string>& tags) override;
  // Records "send:<payload>".
  kj::Promise<common::Status> SendMetrics(std::string payload) override;
  // "add:<name>", "remove:<name>", then the records above, in call order.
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
  common::Result<proxy::CurrentEnvironment> GetEnv() override {
    return common::Error("env data is nil");
  }

 private:
  kj::HttpHeaderTable table_;
};

// A request the recording proxy saw.
struct SeenRequest {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;  // canonical names
  std::string body;
};

// A proxy handler for tests: records every request and answers with what `answer` gives for it
// (status, headers, body). Loop thread for requests; the records are thread-safe.
class RecordingProxyHandler final : public proxy::ProxyHandler {
 public:
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  using AnswerFn = std::function<Answer(const SeenRequest&)>;

  explicit RecordingProxyHandler(AnswerFn answer = nullptr);

  kj::Promise<void> request(kj::HttpMethod method, kj::StringPtr url,
                            const kj::HttpHeaders& headers, kj::AsyncInputStream& requestBody,
                            Response& response) override;
  common::Status StartConfMonitor() override { return common::Status::Ok(); }
  common::Result<proxy::CurrentEnvironment> GetEnv() override;

  void SetAnswer(AnswerFn answer);
  void SetEnv(common::Result<proxy::CurrentEnvironment> env);
  std::vector<SeenRequest> Requests() const;
  const kj::HttpHeaderTable& table() const { return table_; }

 private:
  kj::HttpHeaderTable table_;
  mutable std::mutex mu_;
  AnswerFn answer_;
  common::Result<proxy::CurrentEnvironment> env_{common::Error("env data is nil")};
  std::vector<SeenRequest> requests_;
};

// The hub's RPC service on a unix socket, served from a loop thread of its own: real sockets,
// real Cap'n Proto connections, the real HollisServer behind them, with the service's own session
// "hollis" entered as the service does.
class InProcessHollis final {
 public:
  struct Options {
    server::HollisServer::RandomFn random;
    // The hub's proxy handler; a 204-answering one when absent.
    RecordingProxyHandler* proxy = nullptr;
    // The hub's metrics server; the recording fake when absent.
    metrics::MetricsServer* metrics = nullptr;
    std::chrono::milliseconds callbackDeadline{std::chrono::minutes(5)};
    server::QueueLimits queueLimits{};
  };

  explicit InProcessHollis(std::string socketPath, server::HollisServer::RandomFn random = nullptr);
  InProcessHollis(std::string socketPath, Options options);
  ~InProcessHollis();

  // Thread-safe lookups only from other threads; use RunOnLoop for anything holding capabilities.
  server::HollisServer& server() { return *server_; }
  // The recording fake (unused when Options named another metrics server).
  FakeMetricsServer& metrics() { return metrics_; }
  LoopThread& loop() { return loop_; }

  // Closes the listener and every connection, as a dying hollis would. The registry stays.
  void Stop();

 private:
  std::string socketPath_;
  NoContentProxyHandler proxy_;
  FakeMetricsServer metrics_;
  LoopThread loop_;
  std::unique_ptr<server::HollisServer> server_;
  // Loop-thread objects, created and destroyed there.
  struct Serving;
  std::unique_ptr<Serving> serving_;
};

}  // namespace hollis::testing
