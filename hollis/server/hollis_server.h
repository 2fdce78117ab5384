#pragma once

#include <kj/common.h>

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

namespace hollis::server {

// One registered component.
struct Session {
  int32_t Id = 0;
  // The component's callback object; absent for the service's own session. Touched on the event
  // loop thread only (capabilities belong to it).
  kj::Maybe<common::rpc::ComponentCallbacks::Client> Callbacks;
  std::vector<std::string> CommandTypes;

  // Serialises callbacks into the component and guards LastBeacon. Taken after the server mutex.
  std::mutex SessionMutex;
  std::map<std::string, std::string> LastBeacon;
};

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

// The component registry behind every Hollis capability: sessions by component name and the
// command types each component serves. Register, UnregisterInternal and the session entry of the
// service itself run on the event loop thread (they hold capabilities); the lookups are
// thread-safe. Lock order: the server mutex before a session's mutex.
class HollisServer final {
 public:
  // A uniform integer in [0, bound).
  using RandomFn = std::function<int32_t(int32_t bound)>;

  HollisServer(std::string platformServer, proxy::ProxyHandler& proxy,
               metrics::MetricsServer& metrics, RandomFn random = nullptr);

  struct Registration {
    int32_t sessionId = 0;
    common::rpc::AccErrorCode res = common::rpc::AccErrorCode::ACC_SUCCESS;
  };

  // The `register` method. An error ends the RPC call with its text.
  common::Result<Registration> Register(
      const std::string& componentName,
      kj::Maybe<common::rpc::ComponentCallbacks::Client> callbacks, std::string_view initContext);

  // Removes the session with this id and its command types; an unknown id removes nothing.
  void UnregisterInternal(int32_t id);

  // The component name of the session with this id.
  common::Result<std::string> getComponent(int32_t id) const;

  // A new 8-digit id whose first digit is the component's id.
  common::Result<int32_t> GenerateSessionId(const std::string& componentName);

  // Enters a session without callbacks or command types (the service's own), or removes it.
  void EnterSession(const std::string& componentName, int32_t id);
  void RemoveSession(const std::string& componentName);

  // The component that serves a command type, if any.
  std::optional<std::string> CommandOwner(const std::string& commandType) const;
  // The session registered under a name, if any.
  std::shared_ptr<Session> SessionFor(const std::string& componentName) const;

  const std::string& PlatformServer() const { return platformServer_; }
  proxy::ProxyHandler& ProxyPlugin() { return proxy_; }

 private:
  std::string platformServer_;
  proxy::ProxyHandler& proxy_;
  metrics::MetricsServer& metrics_;
  RandomFn random_;

  mutable std::mutex mu_;  // the server mutex: guards the two tables
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::string> commandTypes_;
};

// Reads the platform API base URL; fails while the host's region cannot be read.
common::Result<std::unique_ptr<HollisServer>> NewHollisServer(
    const common::layout::AllConfig& config, proxy::ProxyHandler& proxy,
    metrics::MetricsServer& metrics);

}  // namespace hollis::server
