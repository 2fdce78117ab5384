#pragma once

#include <kj/async-io.h>
#include <kj/compat/http.h>
#include <kj/timer.h>

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "hollis/ingress/connection_pool.h"
#include "hollis/ingress/dialer.h"
#include "hollis/ingress/server_ring.h"
#include "hollis/ingress/system_proxy.h"
#include "hollis/ingress/tls_client.h"
#include "hollis/ingress/transport_error.h"

namespace hollis::ingress {

// What every transport of one proxy handler shares: the loop's network and timer, the TLS client
// (and with it the kept TLS sessions) and the header table answers are parsed with.
struct TransportContext {
  kj::Network& network;
  kj::Timer& timer;
  TlsClient& tls;
  const kj::HttpHeaderTable& headerTable;
};

// The way to one ingress server: direct or through a fixed proxy, with its own connections (at
// most 2 per host; further requests wait for one). Loop thread.
class Transport final {
 public:
  Transport(ServerHandle server, std::optional<ProxyInfo> proxy, TransportContext context);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const ServerHandle& server() const { return server_; }
  const std::optional<ProxyInfo>& proxy() const { return proxy_; }
  ConnectionPool& pool() { return pool_; }
  kj::Timer& timer() { return context_.timer; }
  const kj::HttpHeaderTable& headerTable() const { return context_.headerTable; }

 private:
  ServerHandle server_;
  std::optional<ProxyInfo> proxy_;
  TransportContext context_;
  std::unique_ptr<Dialer> dialer_;
  ConnectionPool pool_;  // after the dialer it dials with
};

}  // namespace hollis::ingress
