#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace hollis::proxy {

// What a component's request asks for: the host it names and the rest of the target as sent.
struct RequestTarget {
  std::string host;  // a host name, an IPv4 address or a bracketed IPv6 address
  std::string port;  // decimal; empty when none was named
  std::string path;  // begins with "/"; sent as it is, dot segments included
  std::string query;
  std::string fragment;
  bool hasQuery = false;
  bool hasFragment = false;
};

// Takes a request apart. Only two forms are accepted: an origin-form target (beginning with "/")
// with a Host header that is a host name, IPv4 address or bracketed IPv6 address with an optional
// port and nothing else; or an absolute-form "http://" or "https://" target whose authority is
// such a host (no user information). Anything else is an error.
common::Result<RequestTarget> ParseRequestTarget(std::string_view target,
                                                 std::optional<std::string_view> hostHeader);

// The HTTPS URL of the target, built with a URL parser, every "_clientId_" in its path, query
// and fragment replaced by the client id. The host is never touched.
common::Result<std::string> HttpsUrl(const RequestTarget& target, const std::string& clientId);

// The host a URL leads to, as the HTTP library reads it; an error when it does not parse.
common::Result<std::string> UrlHost(const std::string& url);

}  // namespace hollis::proxy
