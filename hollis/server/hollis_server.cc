/*
 * Keeps the table of registered components and the map from each command type to its owning
 * component. Each component has a Session holding its session id, callbacks capability, command
 * types, connection state and a worker created on first use. Register validates the component and
 * decodes its initContext. It then restores, reattaches or generates an id, unregisters any older
 * session and claims the command types. Unregister and RemoveSession take sessions out and stop
 * their workers, and Queue routes an event to its destination's worker. mu_ guards both maps.
 * Workers are stopped, and the metrics server is called, only after mu_ is released.
 */
#include "hollis/server/hollis_server.h"

#include <fmt/format.h>

#include <initializer_list>
#include <limits>
#include <random>

#include "common/json/go_json.h"
#include "common/layout/components.h"
#include "common/log/log_value.h"
#include "common/log/logger.h"
#include "hollis/server/log_line.h"

namespace hollis::server {
namespace {

using common::rpc::AccErrorCode;

// A session id is componentId * 10,000,000 + 1,000,000 + a draw below 8,999,999. For example,
// component 3 drawing 42 gets 31,000,042, and every generated id for component 3 lies from
// 31,000,000 to 39,999,998.
constexpr int32_t kIdRange = 8'999'999;
constexpr int32_t kIdsPerComponent = 10'000'000;
constexpr int32_t kIdOffset = 1'000'000;
// The number of draws tried before GenerateSessionId gives up.
constexpr int kIdDraws = 16;

HollisServer::RandomFn DefaultRandom() {
  struct Source {
    std::mutex mu;
    std::mt19937 engine{std::random_device{}()};
  };
  // Every copy of the returned function shares this engine, and its own mutex serializes the
  // draws.
  auto source = std::make_shared<Source>();
  return [source](int32_t bound) {
    std::lock_guard lock(source->mu);
    return std::uniform_int_distribution<int32_t>(0, bound - 1)(source->engine);
  };
}

std::string JsonKind(const common::json::Json& v) { return std::string(common::json::KindName(v)); }

}  // namespace

common::Result<InitContext> DecodeInitContext(std::string_view document) {
  // The size limit is checked before parsing, so an oversized document is never parsed.
  if (document.size() > kMaxInitContextBytes) {
    return common::Error(fmt::format("initContext: {} bytes is more than the {} allowed",
                                     document.size(), kMaxInitContextBytes));
  }
  auto parsed = common::json::Parse(document);
  if (!parsed) return parsed.error();
  const common::json::Json& doc = *parsed;
  InitContext ctx;
  // A JSON null document decodes to the defaults: no restore id and no command types.
  if (doc.is_null()) return ctx;
  if (!doc.is_object()) {
    return common::Error("initContext: cannot decode " + JsonKind(doc) + " into an object");
  }
  if (const auto* restore = common::json::FindMember(doc, "RestoreSessionID");
      restore != nullptr && !restore->is_null()) {
    bool fits = false;
    // An integer is range-checked against int32 in its unsigned or signed form. A fraction such as
    // 1.5, or a non-number, does not fit and fails.
    if (restore->is_number_unsigned()) {
      fits = restore->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    } else if (restore->is_number_integer()) {
      int64_t v = restore->get<int64_t>();
      fits = v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
    }
    if (!fits) {
      // The value's kind, not the value: it is the peer's, of any size and depth.
      return common::Error("initContext: RestoreSessionID: cannot decode " + JsonKind(*restore) +
                           " into a 32-bit integer");
    }
    // fits guarantees the int32 range, so reading the value as int64 and narrowing it loses
    // nothing.
    ctx.RestoreSessionId = static_cast<int32_t>(restore->get<int64_t>());
  }
  if (const auto* types = common::json::FindMember(doc, "CommandTypes");
      types != nullptr && !types->is_null()) {
    if (!types->is_array()) {
      return common::Error("initContext: CommandTypes: cannot decode " + JsonKind(*types) +
                           " into a list of strings");
    }
    for (const auto& t : *types) {
      if (t.is_null()) {
        // A null entry becomes an empty command type.
        ctx.CommandTypes.emplace_back();
      } else if (t.is_string()) {
        ctx.CommandTypes.push_back(t.get<std::string>());
      } else {
        return common::Error("initContext: CommandTypes: cannot decode " + JsonKind(t) +
                             " into a string");
      }
    }
  }
  return ctx;
}

HollisServer::HollisServer(std::string platformServer, proxy::ProxyHandler& proxy,
                           metrics::MetricsServer& metrics, RandomFn random)
    : HollisServer(std::move(platformServer), proxy, metrics,
                   Options{.random = std::move(random)}) {}

HollisServer::HollisServer(std::string platformServer, proxy::ProxyHandler& proxy,
                           metrics::MetricsServer& metrics, Options options)
    : platformServer_(std::move(platformServer)),
      proxy_(proxy),
      metrics_(metrics),
      random_(options.random ? std::move(options.random) : DefaultRandom()),
      queueLimits_(options.queueLimits),
      workerContext_{
          .proxy = proxy_,
          .headerTable = options.headerTable ? *options.headerTable : ownHeaderTable_,
          .platformServer = platformServer_,
          .metrics = metrics_,
          .timer = options.timer,
          .callbackDeadline = options.callbackDeadline,
      } {}

HollisServer::~HollisServer() { StopWorkers(); }

void HollisServer::stopWorker(Session& session) {
  // The worker is moved out under mu_ so no other caller can reach it, then it is stopped and
  // destroyed here.
  std::unique_ptr<WorkerExecutor> worker;
  {
    std::lock_guard lock(mu_);
    worker = std::move(session.Worker);
  }
  // Outside the server mutex: stopping cancels the event under way.
  if (worker) worker->Stop();
}

void HollisServer::StopWorkers() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    // The sessions are copied out under the lock because stopWorker takes mu_ itself.
    for (const auto& [name, session] : sessions_) sessions.push_back(session);
  }
  bool any = false;
  for (const auto& session : sessions) {
    any = any || session->Worker != nullptr;
    stopWorker(*session);
  }
  // The message is logged once, and only if some session had a worker.
  if (any) common::log::Log("Context has closed.  No more events will be processed.");
}

kj::Promise<Admission> HollisServer::Queue(Event event) {
  WorkerExecutor* worker = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(event.Destination);
    // With no session under the destination name, the event is dropped at once.
    if (it == sessions_.end()) return Admission::kDropped;  // the component is gone
    Session& session = *it->second;
    if (!session.Worker) {
      // A worker starts with the first event its session gets, with its own queue built from
      // queueLimits_.
      session.Worker =
          std::make_unique<WorkerExecutor>(session, it->first, workerContext_, queueLimits_);
    }
    worker = session.Worker.get();
  }
  // A session that ends while the event waits drops it; its worker logs the drop.
  return worker->Put(std::move(event));
}

bool HollisServer::HasWorker(const std::string& componentName) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(componentName);
  return it != sessions_.end() && it->second->Worker != nullptr;
}

// The caller must hold mu_. An id held by the named component itself is not counted, so a
// component can restore its own id.
bool HollisServer::idHeldByOther(int32_t id, const std::string& componentName) const {
  for (const auto& [component, session] : sessions_) {
    if (session->Id == id && component != componentName) return true;
  }
  return false;
}

common::Result<int32_t> HollisServer::GenerateSessionId(const std::string& componentName) {
  const auto& ids = common::layout::ComponentIdMap();
  auto it = ids.find(componentName);
  if (it == ids.end()) {
    return common::Error("failed to generate sessionId: no componentId found for: " +
                         componentName);
  }
  // An id is looked up across all sessions, so a new one is never one that another session holds
  // (a restored id need not begin with its component's id).
  int32_t id = 0;
  for (int attempt = 0; attempt < kIdDraws; ++attempt) {
    // mu_ is held only for the check, and is released before the next draw. If all 16 draws fail,
    // the error names the last id tried.
    id = random_(kIdRange) + it->second * kIdsPerComponent + kIdOffset;
    std::lock_guard lock(mu_);
    if (!idHeldByOther(id, componentName)) return id;
  }
  return common::Error(fmt::format("failed to generate sessionId: {} is in use", id));
}

common::Result<HollisServer::Registration> HollisServer::Register(
    const std::string& componentName, kj::Maybe<common::rpc::ComponentCallbacks::Client> callbacks,
    std::string_view initContext, std::shared_ptr<const RpcConnectionState> connection) {
  Registration reply;
  // An unknown component gets an ordinary reply with ACC_INVALID_INPUT, not an error.
  if (common::layout::ComponentMap().count(componentName) == 0) {
    LogLine({"attempting to register an invalid component: ", componentName});
    reply.res = AccErrorCode::ACC_INVALID_INPUT;
    return reply;
  }

  InitContext ctx;
  // An empty initContext means the defaults apply; a malformed one fails the registration.
  if (!initContext.empty()) {
    auto decoded = DecodeInitContext(initContext);
    if (!decoded) return decoded.error();
    ctx = std::move(*decoded);
  }

  int32_t id = 0;
  if (ctx.RestoreSessionId != 0) {
    std::string text = std::to_string(ctx.RestoreSessionId);
    // Only ids whose decimal text is eight characters long, such as 31000042, are accepted; any
    // other length gets ACC_INVALID_INPUT.
    if (text.size() != 8) {
      LogLine({"Attempting to restore an invalid session id: ", text,
               " for component: ", componentName});
      reply.res = AccErrorCode::ACC_INVALID_INPUT;
      return reply;
    }
    // This is declared outside the locked block, so the old callbacks are released only after mu_
    // is unlocked.
    kj::Maybe<common::rpc::ComponentCallbacks::Client> released;
    {
      std::lock_guard lock(mu_);
      if (idHeldByOther(ctx.RestoreSessionId, componentName)) {
        LogLine({"Attempting to restore a session id held by another component: ", text,
                 " for component: ", componentName});
        reply.res = AccErrorCode::ACC_INVALID_INPUT;
        return reply;
      }
      if (auto it = sessions_.find(componentName); it != sessions_.end()) {
        // The live session stays, with its own id: that is the one that works in later calls, so
        // it is the id handed back, also when the caller asked for another. Callbacks whose
        // connection has closed can only fail: the reattaching connection's replace them.
        Session& live = *it->second;
        // Callbacks are swapped only when the session's recorded connection exists and has closed.
        // A session on an open connection, or with no connection state, keeps its callbacks.
        if (live.Connection != nullptr && !live.Connection->open) {
          released = kj::mv(live.Callbacks);
          live.Callbacks = kj::mv(callbacks);
          live.Connection = connection;
          LogLine({"Reattached component:", componentName, "with sessionId:",
                   std::to_string(live.Id), "to the callbacks of its new connection"});
        }
        reply.sessionId = live.Id;
        reply.res = AccErrorCode::ACC_SUCCESS;
        return reply;
      }
    }
    // This component has no session, so the restored id is used as it is.
    id = ctx.RestoreSessionId;
  } else {
    auto generated = GenerateSessionId(componentName);
    if (!generated) return generated.error();
    id = *generated;
  }

  std::optional<int32_t> oldId;
  {
    std::lock_guard lock(mu_);
    // Any session still present under this name is unregistered first. That stops its worker and
    // frees its command types, so the new registration can claim them again.
    if (auto it = sessions_.find(componentName); it != sessions_.end()) oldId = it->second->Id;
  }
  if (oldId) {
    LogLine({"Session already active for component:", componentName,
             "will unregister old sessionId: ", std::to_string(*oldId)});
    UnregisterInternal(*oldId);
  }

  {
    std::lock_guard lock(mu_);
    std::optional<common::Error> conflict;
    // Every conflicting type is logged and the last one becomes the error. If any type conflicts,
    // none is claimed.
    for (const std::string& type : ctx.CommandTypes) {
      if (auto it = commandTypes_.find(type); it != commandTypes_.end()) {
        LogLine({"Component", it->second, "already registered for command:", type});
        conflict = common::Error("component already registered for command: " + type);
      }
    }
    if (conflict) {
      LogLine({"Error registering commands for component:", componentName,
               "error:", conflict->message()});
      return *conflict;
    }
    for (const std::string& type : ctx.CommandTypes) {
      commandTypes_[type] = componentName;
      common::log::Logf("Component {} registered with command: {}",
                        common::log::LogValue(componentName), common::log::LogValue(type));
    }
    // The new session replaces any under this name; Queue creates its worker later.
    auto session = std::make_shared<Session>();
    session->Id = id;
    session->Callbacks = kj::mv(callbacks);
    session->CommandTypes = ctx.CommandTypes;
    session->Connection = std::move(connection);
    sessions_[componentName] = std::move(session);
  }
  // Outside the server mutex: the metrics server's locks form a group of their own.
  metrics_.AddRegistry(componentName);

  reply.sessionId = id;
  reply.res = AccErrorCode::ACC_SUCCESS;
  LogLine({"Registered component:", componentName, "with sessionId:", std::to_string(id)});
  return reply;
}

common::Status HollisServer::Unregister(int32_t id) {
  bool own = false;
  {
    std::lock_guard lock(mu_);
    // The core component's session is the service's own and cannot be unregistered.
    auto it = sessions_.find(metrics::kCoreComponent);
    own = it != sessions_.end() && it->second->Id == id;
  }
  if (own) {
    LogLine({"Refusing to unregister the service's own sessionId:", std::to_string(id)});
    return common::Error(
        fmt::format("sessionId {} is the service's own and cannot be unregistered", id));
  }
  UnregisterInternal(id);
  return common::Status::Ok();
}

void HollisServer::UnregisterInternal(int32_t id) {
  std::string name;
  std::shared_ptr<Session> removed;
  {
    std::lock_guard lock(mu_);
    // Sessions are keyed by name, so the id is found by a linear search.
    for (const auto& [component, session] : sessions_) {
      if (session->Id == id) {
        name = component;
        break;
      }
    }
    if (auto it = sessions_.find(name); it != sessions_.end()) {
      removed = it->second;
      for (const std::string& type : removed->CommandTypes) {
        LogLine({"Unregistering command type:", type, "for component:", name});
        commandTypes_.erase(type);
      }
      {
        std::lock_guard sessionLock(removed->SessionMutex);
        // LastBeacon is cleared under the session's own mutex, which guards that field.
        removed->LastBeacon.clear();
      }
      sessions_.erase(it);
    }
  }
  if (removed) {
    // The worker stops without waiting for a callback under way; then the component's callbacks
    // capability is released here, on the loop thread, whoever else still holds the session.
    stopWorker(*removed);
    removed->Callbacks = nullptr;
    removed.reset();
  }
  (void)metrics_.RemoveRegistry(name);
  // This is logged even when no session had the id.
  LogLine({"Unregistered component:", name, "with sessionId:", std::to_string(id)});
}

common::Result<std::string> HollisServer::getComponent(int32_t id) const {
  std::lock_guard lock(mu_);
  for (const auto& [component, session] : sessions_) {
    if (session->Id == id) return component;
  }
  return common::Error(fmt::format("session does not exist for id {}", id));
}

// Enters a bare session with only an id, and no callbacks or command types, replacing any session
// under that name.
void HollisServer::EnterSession(const std::string& componentName, int32_t id) {
  auto session = std::make_shared<Session>();
  session->Id = id;
  std::lock_guard lock(mu_);
  sessions_[componentName] = std::move(session);
}

// Unlike UnregisterInternal, this leaves commandTypes_ and the metrics registry as they are.
void HollisServer::RemoveSession(const std::string& componentName) {
  std::shared_ptr<Session> removed;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(componentName);
    if (it == sessions_.end()) return;
    removed = it->second;
    sessions_.erase(it);
  }
  stopWorker(*removed);
}

std::optional<std::string> HollisServer::CommandOwner(const std::string& commandType) const {
  std::lock_guard lock(mu_);
  auto it = commandTypes_.find(commandType);
  if (it == commandTypes_.end()) return std::nullopt;
  return it->second;
}

// The shared pointer keeps the session alive for the caller even after it leaves the table.
std::shared_ptr<Session> HollisServer::SessionFor(const std::string& componentName) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(componentName);
  return it == sessions_.end() ? nullptr : it->second;
}

common::Result<std::unique_ptr<HollisServer>> NewHollisServer(
    const common::layout::AllConfig& config, proxy::ProxyHandler& proxy,
    metrics::MetricsServer& metrics) {
  // The platform server name comes from the ingress API server setting, and any error from it is
  // passed on.
  auto platform = config.GetIngressAPIServerName();
  if (!platform) return platform.error();
  return std::make_unique<HollisServer>(*platform, proxy, metrics);
}

common::Result<std::unique_ptr<HollisServer>> NewHollisServer(
    const common::layout::AllConfig& config, proxy::ProxyHandler& proxy,
    metrics::MetricsServer& metrics, HollisServer::Options options) {
  auto platform = config.GetIngressAPIServerName();
  if (!platform) return platform.error();
  return std::make_unique<HollisServer>(*platform, proxy, metrics, std::move(options));
}

}  // namespace hollis::server
