#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "hollis/ingress/curl_multi_loop.h"
#include "hollis/ingress/server_ring.h"
#include "hollis/ingress/system_proxy.h"
#include "hollis/ingress/transport_error.h"

namespace hollis::ingress {

inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kKeepAliveSeconds = 30;
// Connections per host, and hosts one transport serves (the region's API and storage hosts, each
// in the legacy and the new cell): the idle connections kept are two per host.
inline constexpr long kConnectionsPerHost = 2;
inline constexpr long kHostsPerTransport = 4;
// Easy handles kept between requests: a reset handle keeps its buffers, so a request costs no
// handle set-up. More requests than this at once make new handles, freed when they end.
inline constexpr size_t kSpareEasyHandles = 4;

// The way to one ingress server: direct or through a fixed proxy, with its own connection pool
// (at most 2 connections per host; further requests wait for one). Loop thread.
class Transport final {
 public:
  Transport(ServerHandle server, std::optional<ProxyInfo> proxy, kj::UnixEventPort& port,
            kj::Timer& timer);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const ServerHandle& server() const { return server_; }
  const std::optional<ProxyInfo>& proxy() const { return proxy_; }
  CurlMultiLoop& loop() { return loop_; }

  // Applies the proxy, the connect limit, keep-alive probes and the shared TLS sessions and name
  // lookups to a request's easy handle.
  void Configure(CURL* easy);

  // An easy handle with no options set (a spare one when there is one); give it back once it has
  // left the loop. Loop thread.
  CURL* TakeEasyHandle();
  void GiveBackEasyHandle(CURL* easy);

 private:
  ServerHandle server_;
  std::optional<ProxyInfo> proxy_;
  // TLS sessions and resolved names outlive the per-request easy handles, so a new connection
  // resumes its TLS session. Loop thread only, so no lock callbacks.
  struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
  };
  std::unique_ptr<CURLSH, ShareDeleter> share_;  // destroyed after the loop's connections
  CurlMultiLoop loop_;
  struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  std::vector<std::unique_ptr<CURL, EasyDeleter>> spareEasyHandles_;  // freed before the share
};

}  // namespace hollis::ingress
