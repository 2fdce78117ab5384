#pragma once

#include <kj/common.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rpc/api.capnp.h"

namespace hollis::server {

class WorkerExecutor;

// Whether the RPC connection a session was registered over is still open. The listener makes one
// per connection and closes it when the connection ends. Event loop thread only.
struct RpcConnectionState {
  bool open = true;
};

// A platform answer to a beacon, kept until the component's next beacon of its type.
struct BeaconAnswer {
  std::string body;
  uint64_t arrival = 0;  // orders answers, to drop the oldest when too many types are kept
};

// Beacon types whose answers a session keeps at once; a new type past it drops the oldest answer.
inline constexpr std::size_t kMaxKeptBeaconAnswers = 16;

// One registered component.
struct Session {
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int32_t Id = 0;
  // The component's callback object; absent for the service's own session. Touched on the event
  // loop thread only (capabilities belong to it).
  kj::Maybe<common::rpc::ComponentCallbacks::Client> Callbacks;
  std::vector<std::string> CommandTypes;
  // The connection the callbacks came over; none for the service's own session.
  std::shared_ptr<const RpcConnectionState> Connection;

  // Guards LastBeacon only, for lookups from other threads; never held across a promise. Callbacks
  // into the component are serialised by the session's worker, not by a lock.
  std::mutex SessionMutex;
  std::map<std::string, BeaconAnswer> LastBeacon;
  uint64_t NextBeaconArrival = 0;

  // The session's queue and worker, made with its first event. Event loop thread only; the
  // pointer itself is set and reset under the server mutex.
  std::unique_ptr<WorkerExecutor> Worker;
};

}  // namespace hollis::server
