#pragma once

#include <kj/async-io.h>

#include <cstddef>
#include <string>

#include "hollis/server/hollis_server.h"

namespace hollis::listener {

// Words (8 bytes) of unanswered calls after which a connection reads no further messages, answers
// to the hub's callbacks included. Twice what the callers waiting for room in one session queue may
// hold, so that a component's own waiting calls cannot block the answers its worker waits for.
inline constexpr std::size_t kFlowLimitWords = 2 * 1024 * 1024;

// Serves the Hollis interface on a listening socket: one Cap'n Proto two-party connection per
// client, each with its own Hollis capability over the shared HollisServer as bootstrap. Event loop
// thread only.
class RpcListener final : private kj::TaskSet::ErrorHandler {
 public:
  RpcListener(kj::ConnectionReceiver& listener, std::string address, server::HollisServer& server);

  // Accepts until accepting fails; then logs the error text and resolves with it. Connections
  // already open keep being served.
  kj::Promise<common::Status> Serve();

 private:
  kj::Promise<common::Status> acceptLoop();
  kj::Promise<void> handleConnection(kj::Own<kj::AsyncIoStream> stream);
  void taskFailed(kj::Exception&& exception) override;

  kj::ConnectionReceiver& listener_;
  std::string address_;
  server::HollisServer& server_;
  kj::TaskSet connections_;
};

}  // namespace hollis::listener
