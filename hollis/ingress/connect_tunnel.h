#pragma once

#include <kj/async-io.h>

#include <cstddef>
#include <string>

#include "common/error.h"

namespace hollis::ingress {

// A proxy's answer head to CONNECT longer than this is refused.
inline constexpr size_t kMaxConnectAnswerBytes = 16 * 1024;

// The value of a Basic Proxy-Authorization header. Credentials holding CR, LF or NUL are refused;
// the error never quotes them.
common::Result<std::string> BasicProxyAuthorization(const std::string& user,
                                                    const std::string& password);

// The request head asking a proxy for a tunnel to `hostPort` ("host:port", IPv6 in brackets), with
// Proxy-Authorization when `authorization` is not empty.
std::string ConnectRequestHead(const std::string& hostPort, const std::string& authorization);

// Sends `requestHead` to the proxy at the other end of `stream` and reads its answer head. A 2xx
// status gives the tunnel, whose reads first give any bytes that came after the head. Anything
// else fails with a text naming the proxy (`proxyAddress`) and what it did; never the request.
kj::Promise<kj::Own<kj::AsyncIoStream>> OpenConnectTunnel(kj::Own<kj::AsyncIoStream> stream,
                                                          std::string requestHead,
                                                          std::string proxyAddress);

}  // namespace hollis::ingress
