#pragma once

#include <kj/async-io.h>

#include <string>

#include "hollis/server/hollis_server.h"

namespace hollis::listener {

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
