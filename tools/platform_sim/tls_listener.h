#pragma once

#include <kj/async-io.h>
#include <kj/async-unix.h>
#include <kj/compat/http.h>
#include <kj/compat/tls.h>

#include "tools/platform_sim/connection_log.h"

namespace platform_sim {

// The platform's HTTPS port: each accepted connection is watched (ConnectionWatch), taken
// through the TLS handshake and served by `server` as a task of `connections`.
struct TlsListener {
  kj::TlsContext& tls;
  kj::HttpServer& server;
  kj::UnixEventPort& events;
  kj::Timer& timer;
  ConnectionLog& log;
  kj::TaskSet& connections;
};

// Accepts connections on `port` until cancelled.
kj::Promise<void> AcceptTls(kj::ConnectionReceiver& port, TlsListener& listener);

}  // namespace platform_sim
