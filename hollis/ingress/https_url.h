#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace hollis::ingress {

// A platform URL taken apart. Every part is kept as it was written (no case folding of the host,
// no percent-decoding, dot segments kept), and each part may hold only what its grammar allows,
// so the text joined from checked parts parses back to the same parts and no part can change
// what another one means.
struct HttpsUrl {
  std::string scheme = "https";         // "https" or "http", lower case
  std::string host;                     // a host name, an IPv4 address or a bracketed IPv6 address
  std::string port;                     // decimal 1-65535; empty when the URL names none
  std::string path = "/";               // begins with "/"
  std::optional<std::string> query;     // without its "?"
  std::optional<std::string> fragment;  // without its "#"

  bool operator==(const HttpsUrl&) const = default;
};

// The host and port of an authority.
struct Authority {
  std::string host;
  std::string port;  // empty when none was named
};

// Takes "name", "1.2.3.4" or "[v6]", each with an optional ":port", and nothing else apart.
// A name is dot-separated labels of letters, digits, '-' and '_'; one whose last label is a
// number must be a dotted IPv4 address (resolvers read "127.1" or "0x7f.1" as addresses).
common::Result<Authority> SplitAuthority(std::string_view authority);

// Parses "https://" or "http://" (either in any case), an authority as above, then an optional
// path, query and fragment, each checked against its grammar. User information is refused. An
// empty path becomes "/".
common::Result<HttpsUrl> ParseHttpsUrl(std::string_view text);

// Parses an origin-form request target ("/path?query#fragment") sent with `authority` (a Host
// header's value) as the https URL they name together.
common::Result<HttpsUrl> ParseOriginForm(std::string_view authority, std::string_view target);

// Checks every part of `url` against its grammar.
common::Status CheckHttpsUrl(const HttpsUrl& url);

// Joins the parts as they are. Only for parts that pass CheckHttpsUrl (every URL ParseHttpsUrl
// gives does); parts put together by hand go through BuildHttpsUrl.
std::string ToString(const HttpsUrl& url);

// Checks the parts, then joins them.
common::Result<std::string> BuildHttpsUrl(const HttpsUrl& url);

// What goes on the request line: the path and "?query"; never the fragment.
std::string OriginForm(const HttpsUrl& url);

// The port to connect to: the one named, else 443 for https and 80 for http.
uint16_t PortNumber(const HttpsUrl& url);

}  // namespace hollis::ingress
