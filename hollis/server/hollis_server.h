#pragma once

#include <kj/async.h>
#include <kj/common.h>
#include <kj/compat/http.h>
#include <kj/timer.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/layout/hollis_path_config.h"
#include "common/rpc/api.capnp.h"
#include "hollis/metrics/metrics_server.h"
#include "hollis/proxy/proxy_handler.h"
#include "hollis/server/event.h"
#include "hollis/server/session.h"
#include "hollis/server/worker_executor.h"

namespace hollis::server {

// The decoded `initContext` of a registration.
struct InitContext {
  int32_t RestoreSessionId = 0;
  std::vector<std::string> CommandTypes;
};

// Decodes a non-empty initContext document: members "RestoreSessionID" and "CommandTypes", names
// matched without regard to case, others ignored.
common::Result<InitContext> DecodeInitContext(std::string_view document);

// A registration's init context holds a session id and a few command types; anything much larger
// is refused before it is parsed.
inline constexpr std::size_t kMaxInitContextBytes = 64 * 1024;

// The component registry behind every Hollis capability: sessions by component name, the
// command types each component serves, and each session's worker. Everything that holds
// capabilities or promises (Register, UnregisterInternal, the handlers, Queue, the session entry of
// the service itself) runs on the event loop thread; the lookups are thread-safe. The server mutex
// guards the tables for those lookups and is never held across a promise. Lock order: the server
// mutex before a session's mutex.
class HollisServer final {
 public:
  // A uniform integer in [0, bound).
  using RandomFn = std::function<int32_t(int32_t bound)>;

  struct Options {
    RandomFn random;
    // The table the proxy handler was made with; in-process requests build their headers on it.
    // A table of the server's own when absent.
    const kj::HttpHeaderTable* headerTable = nullptr;
    // Bounds every callback into a component; no bound without a timer.
    kj::Timer* timer = nullptr;
    std::chrono::milliseconds callbackDeadline{std::chrono::minutes(5)};
    // What each session queue holds before its producers wait, and how many may wait.
    QueueLimits queueLimits{};
  };

  HollisServer(std::string platformServer, proxy::ProxyHandler& proxy,
               metrics::MetricsServer& metrics, RandomFn random = nullptr);
  HollisServer(std::string platformServer, proxy::ProxyHandler& proxy,
               metrics::MetricsServer& metrics, Options options);
  // Event loop thread: stops every session's worker.
  ~HollisServer();
  HollisServer(const HollisServer&) = delete;
  HollisServer& operator=(const HollisServer&) = delete;

  struct Registration {
    int32_t sessionId = 0;
    common::rpc::AccErrorCode res = common::rpc::AccErrorCode::ACC_SUCCESS;
  };

  // The `register` method. An error ends the RPC call with its text. `connection` is the state of
  // the RPC connection the call came over (none in-process): a restore of a live session whose
  // connection has closed takes this call's callbacks.
  common::Result<Registration> Register(
      const std::string& componentName,
      kj::Maybe<common::rpc::ComponentCallbacks::Client> callbacks, std::string_view initContext,
      std::shared_ptr<const RpcConnectionState> connection = nullptr);

  // The `unregister` method: refuses the service's own session (logged), otherwise as
  // UnregisterInternal.
  common::Status Unregister(int32_t id);

  // Removes the session with this id and its command types; an unknown id removes nothing.
  void UnregisterInternal(int32_t id);

  // The component name of the session with this id.
  common::Result<std::string> getComponent(int32_t id) const;

  // A new 8-digit id whose first digit is the component's id.
  common::Result<int32_t> GenerateSessionId(const std::string& componentName);

  // Enters a session without callbacks or command types (the service's own), or removes it.
  void EnterSession(const std::string& componentName, int32_t id);
  void RemoveSession(const std::string& componentName);

  // Hands an event to the worker of the session named by its Destination, starting the worker on
  // the session's first event. Resolves once the event is queued: while that session's queue is
  // full the promise waits, and only this session's producers wait with it. An event for a
  // component without a session, or whose session ends while it waits, is dropped; one that finds
  // too many producers waiting already is refused.
  kj::Promise<Admission> Queue(Event event);

  // Whether the session of this component has a running worker. Thread-safe.
  bool HasWorker(const std::string& componentName) const;

  // Stops every session's worker (the service is stopping). Event loop thread.
  void StopWorkers();

  // The request handlers (event loop thread). An Error ends the RPC call with its text.
  kj::Promise<common::Result<common::rpc::AccErrorCode>> UploadEvent(int32_t sessionId,
                                                                     std::string eventType,
                                                                     std::string data);
  struct BeaconReply {
    common::rpc::AccErrorCode res = common::rpc::AccErrorCode::ACC_SUCCESS;
    std::string response;
  };
  kj::Promise<BeaconReply> Beacon(int32_t sessionId, std::string beaconType, std::string data);
  kj::Promise<common::rpc::AccErrorCode> NotifyConfig(std::string targetComponent,
                                                      std::string configData,
                                                      std::string configChecksum,
                                                      std::string configRequestContext);
  struct HttpReply {
    int32_t statusCode = 0;
    common::rpc::AccErrorCode res = common::rpc::AccErrorCode::ACC_SUCCESS;
    std::string responseHeaders;
    std::string responseBody;
  };
  kj::Promise<common::Result<HttpReply>> HttpRequest(int32_t sessionId, std::string requestType,
                                                     common::rpc::HttpVerb verb, std::string suffix,
                                                     std::string headers, std::string body);
  struct Metric {
    std::string name;
    int64_t value = 0;
    std::string kind;
    std::string label;
    std::string tags;
  };
  kj::Promise<common::Result<common::rpc::AccErrorCode>> ReportMetric(int32_t sessionId,
                                                                      Metric metric);
  kj::Promise<common::rpc::AccErrorCode> ReportMetrics(int32_t sessionId, std::string data);
  struct EnvReply {
    common::rpc::AccErrorCode res = common::rpc::AccErrorCode::ACC_SUCCESS;
    std::string props;
  };
  EnvReply GetEnv(int32_t sessionId);
  struct Command {
    std::string cmdType;
    std::string invocationType;
    std::string cmdData;
    std::string parameters;
    std::string destination;
    std::string metadata;
    std::string invocationID;
  };
  kj::Promise<common::Result<common::rpc::AccErrorCode>> NotifyCommand(Command command);
  kj::Promise<common::Result<common::rpc::AccErrorCode>> UpdateCommandStatus(
      int32_t sessionId, common::rpc::CommandStatus status, std::string message,
      std::string invocationId);

  // One request through the proxy handler in-process: the headers document is a JSON object
  // (an empty document fails), "Type" and "Component-ID" are set from the arguments. Gives the
  // status, the answer's headers as a JSON object of lists and the answer's body.
  struct HttpAnswer {
    int32_t statusCode = 0;
    std::string headers;
    std::string body;
  };
  kj::Promise<common::Result<HttpAnswer>> sendHttpRequest(const std::string& component,
                                                          std::string url, kj::HttpMethod method,
                                                          const std::string& requestType,
                                                          std::string body,
                                                          const std::string& headersDocument);

  // The component that serves a command type, if any.
  std::optional<std::string> CommandOwner(const std::string& commandType) const;
  // The session registered under a name, if any.
  std::shared_ptr<Session> SessionFor(const std::string& componentName) const;

  const std::string& PlatformServer() const { return platformServer_; }
  proxy::ProxyHandler& ProxyPlugin() { return proxy_; }

 private:
  // Takes the session's worker out of it (under the server mutex) and stops it.
  void stopWorker(Session& session);
  // Whether a session other than the one of `componentName` holds this id. Server mutex held.
  bool idHeldByOther(int32_t id, const std::string& componentName) const;

  std::string platformServer_;
  proxy::ProxyHandler& proxy_;
  metrics::MetricsServer& metrics_;
  RandomFn random_;
  kj::HttpHeaderTable ownHeaderTable_;
  QueueLimits queueLimits_;
  WorkerContext workerContext_;

  mutable std::mutex mu_;  // the server mutex: guards the tables and each session's Worker pointer
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::string> commandTypes_;
};

// Reads the platform API base URL; fails while the host's region cannot be read.
common::Result<std::unique_ptr<HollisServer>> NewHollisServer(
    const common::layout::AllConfig& config, proxy::ProxyHandler& proxy,
    metrics::MetricsServer& metrics);
common::Result<std::unique_ptr<HollisServer>> NewHollisServer(
    const common::layout::AllConfig& config, proxy::ProxyHandler& proxy,
    metrics::MetricsServer& metrics, HollisServer::Options options);

}  // namespace hollis::server
