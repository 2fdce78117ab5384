#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"

namespace hollis::proxydiscovery {

// A URL split into the parts proxy discovery needs. `host` keeps the port ("h:8080").
struct Url {
  std::string scheme;
  std::optional<std::string> user;      // absent: no user information
  std::optional<std::string> password;  // absent: no password given
  std::string host;
  std::string path;
  std::string rawQuery;
  std::string fragment;

  // "scheme://user:password@host/path?query#fragment", parts left out when empty.
  std::string String() const;
};

// Trims `text`, adds `defaultScheme` as described below and parses it. A text that begins with
// "//" gets the default scheme and ":" in front; one without "://" gets "//" in front and then the
// default scheme and ":". An empty default scheme adds only what the text lacks of "//". Errors
// never quote the text, which may hold a password.
common::Result<Url> ParseURL(const std::string& text, const std::string& defaultScheme);

// As ParseURL, but never fails: an unparsable text or an empty host gives the host "*". Only the
// scheme and host are kept.
Url ParseTargetURL(const std::string& text, const std::string& defaultScheme);

// Host (IPv6 brackets removed, trimmed) and port (0 when none) of a URL's host part.
common::Result<std::pair<std::string, uint16_t>> SplitHostPort(const Url* url);

// "localhost" or a loopback IP address (IPv6 possibly in brackets).
bool IsLoopbackHost(const std::string& host);

}  // namespace hollis::proxydiscovery
