#pragma once

#include <kj/compat/http.h>

#include <optional>
#include <string>

#include "common/error.h"
#include "common/http/header_map.h"
#include "hollis/proxy/upstream_exchange.h"

namespace hollis::proxy {

// Whether the comma-separated list `list` (a Connection header's) holds `name`, case aside.
bool ListNames(std::string_view list, std::string_view name);

// A header name is an HTTP token; a value holds no CR, LF or NUL.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

// The end-to-end headers of a component's request: invalid names or values refuse the request;
// Connection and what it names, Keep-Alive, Transfer-Encoding, TE, Trailer, Upgrade, Proxy-*,
// Content-Length, Expect and Host are left for the upstream connection to set (connections are
// shared by all components, so no component may frame them).
common::Result<common::http::HeaderMap> EndToEndRequestHeaders(const kj::HttpHeaders& headers);

// Whether a header of the platform's answer goes on to the caller: hop-by-hop ones
// ("Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailers",
// "Transfer-Encoding", "Upgrade") do not, nor Content-Length, which the local server writes itself.
bool ForwardedToCaller(std::string_view answerHeader);

}  // namespace hollis::proxy
