#pragma once

#include <kj/common.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rpc/api.capnp.h"

namespace hollis::server {

class WorkerExecutor;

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

  // Guards LastBeacon only, for lookups from other threads; never held across a promise. Callbacks
  // into the component are serialised by the session's worker, not by a lock.
  std::mutex SessionMutex;
  std::map<std::string, std::string> LastBeacon;

  // The session's queue and worker, made with its first event. Event loop thread only; the
  // pointer itself is set and reset under the server mutex.
  std::unique_ptr<WorkerExecutor> Worker;
};

}  // namespace hollis::server
