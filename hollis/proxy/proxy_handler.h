#pragma once

#include <kj/async-io.h>
#include <kj/async-unix.h>
#include <kj/compat/http.h>
#include <kj/timer.h>

#include <memory>

#include "common/error.h"
#include "common/layout/hollis_path_config.h"
#include "hollis/ingress/server_selector.h"
#include "hollis/proxy/current_environment.h"
#include "hollis/registry/registry.h"

namespace hollis::proxy {

// The platform proxy: the HTTP handler of the proxy socket, also called in-process by the RPC
// handlers. Its kj::HttpService::request() runs on the event loop thread and never blocks it.
// A platform answer cut off mid-body ends the caller's answer broken and the request's promise
// with an error.
class ProxyHandler : public kj::HttpService {
 public:
  // kj::HttpService has no virtual destructor; handlers are owned through this interface.
  virtual ~ProxyHandler() noexcept(false) = default;

  // Starts watching the ingress server files of the handler's server selector. Loop thread.
  virtual common::Status StartConfMonitor() = 0;

  // What getEnv hands to components: the route a request would take now. Loop thread; never
  // waits on the network.
  virtual common::Result<CurrentEnvironment> GetEnv() {
    return common::Error("call to GetEnv failed: server URL is nil");
  }
};

// A stand-in without platform I/O, for callers that have no event port: every request is
// answered 504 "Server Error: connection to the platform is unavailable". Fails, as the real
// handler does, while the host has no valid client ID.
common::Result<std::unique_ptr<ProxyHandler>> NewProxyHandler(
    const common::layout::AllConfig& config, const kj::HttpHeaderTable& headerTable);

// Test seams and settings of the real handler.
struct ProxyHandlerOptions {
  long requestTimeoutSeconds = 59;
  // Api-host bodies are held whole to be signed; larger ones are refused with 413.
  uint64_t maxSignedBodyBytes = 64ull << 20;
  // All bodies held whole at once; a request that would pass it is refused with 413.
  uint64_t maxHeldBodyBytes = 256ull << 20;
  // The platform ingress domain; empty: the installation's setting.
  std::string domain;
  // Test seam: send over plain HTTP to this "address:port" (unit tests have no TLS platform).
  std::string plainHttpUpstreamForTests;
};

// The real handler: signs and routes requests to the platform over the loop's network and timer
// (the event port watches the server files), recording its figures in `coreRegistry`. The
// platform's certificates are checked against the system's trusted roots (OpenSSL's defaults,
// so SSL_CERT_FILE and SSL_CERT_DIR apply).
common::Result<std::unique_ptr<ProxyHandler>> NewProxyHandler(
    const common::layout::HollisPathConfig& paths, const common::layout::AllConfig& config,
    const kj::HttpHeaderTable& headerTable, kj::UnixEventPort& port, kj::Network& network,
    kj::Timer& timer, std::shared_ptr<registry::Registry> coreRegistry,
    ProxyHandlerOptions options = {});

}  // namespace hollis::proxy
