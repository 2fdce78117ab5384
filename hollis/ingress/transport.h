#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "hollis/ingress/curl_multi_loop.h"
#include "hollis/ingress/server_ring.h"
#include "hollis/ingress/system_proxy.h"

namespace hollis::ingress {

inline constexpr char kTransportErrorId[] = "TransportError";
inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kKeepAliveSeconds = 30;

// The way to one ingress server: direct or through a fixed proxy, with its own connection pool
// (at most 2 connections per host; further requests wait for one). Loop thread.
class Transport final {
 public:
  Transport(ServerHandle server, std::optional<ProxyInfo> proxy, kj::UnixEventPort& port,
            kj::Timer& timer);

  const ServerHandle& server() const { return server_; }
  const std::optional<ProxyInfo>& proxy() const { return proxy_; }
  CurlMultiLoop& loop() { return loop_; }

  // Applies the proxy, the connect limit and keep-alive probes to a request's easy handle.
  void Configure(CURL* easy);

 private:
  ServerHandle server_;
  std::optional<ProxyInfo> proxy_;
  CurlMultiLoop loop_;
};

// A failure on the way to the platform: its text is the library's, and the address last dialled
// stays attached.
common::Error TransportError(const std::string& text, const std::string& lastDialled);

}  // namespace hollis::ingress
