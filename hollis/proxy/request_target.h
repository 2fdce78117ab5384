#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "hollis/ingress/https_url.h"

namespace hollis::proxy {

// What a component's request asks for: the host it names and the rest of the target as sent.
using RequestTarget = ingress::HttpsUrl;

// Takes a request apart. Only two forms are accepted: an origin-form target (beginning with "/")
// with a Host header that is a host name, IPv4 address or bracketed IPv6 address with an optional
// port and nothing else; or an absolute-form "http://" or "https://" target whose authority is
// such a host (no user information). Every part must hold only what its grammar allows. Anything
// else is an error.
common::Result<RequestTarget> ParseRequestTarget(std::string_view target,
                                                 std::optional<std::string_view> hostHeader);

// The HTTPS URL of the target, every "_clientId_" in its path, query and fragment replaced by the
// client id; an error when a replaced part no longer fits its grammar. The host is never touched.
common::Result<std::string> HttpsUrl(const RequestTarget& target, const std::string& clientId);

}  // namespace hollis::proxy
