#pragma once

#include <kj/compat/http.h>

#include <memory>

#include "common/error.h"
#include "common/layout/hollis_path_config.h"
#include "hollis/proxy/current_environment.h"

namespace hollis::proxy {

// The platform proxy: the HTTP handler of the proxy socket, also called in-process by the RPC
// handlers. Its kj::HttpService::request() runs on the event loop thread and must not block it:
// platform I/O runs off the loop (loop/blocking_pool.h).
class ProxyHandler : public kj::HttpService {
 public:
  // kj::HttpService has no virtual destructor; handlers are owned through this interface.
  virtual ~ProxyHandler() noexcept(false) = default;

  // Starts watching the ingress server files of the handler's server selector. Loop thread.
  virtual common::Status StartConfMonitor() = 0;

  // The environment of the transport that requests would take now. Loop thread; never waits on
  // the network.
  virtual common::Result<CurrentEnvironment> GetEnv() = 0;
};

// Builds the handler for requests whose headers use `headerTable`. Fails, as the real handler
// does, while the host has no valid client ID.
common::Result<std::unique_ptr<ProxyHandler>> NewProxyHandler(
    const common::layout::AllConfig& config, const kj::HttpHeaderTable& headerTable);

}  // namespace hollis::proxy
