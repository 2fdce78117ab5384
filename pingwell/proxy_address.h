#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "pingwell/proxy.h"

namespace pingwell {

// parseProxyAddress: empty means no proxy; HOST:PORT or //HOST:PORT without a scheme is accepted
// and gets "http"; a missing port becomes 8443. The text is read by a URL parser, so user
// information holding "/", "?", "#" or "@" must be percent-encoded; a text that is no URL with a
// host, or that has a path, query or fragment, is an error.
common::Result<std::optional<ProxyUrl>> ParseProxyAddress(const std::string& text);

}  // namespace pingwell
