#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ferrow {

// A validated proxy option: plain HTTP to the proxy, tunnelling to the platform with CONNECT.
struct ProxyUrl {
  std::string hostPort;  // "HOST:PORT"
  bool hasUser = false;
  std::string username;  // percent-decoded
  std::string password;

  // "http://HOST:PORT", without credentials.
  std::string Address() const { return "http://" + hostPort; }
};

// parseProxy: "http://" goes in front of a text without "://", and a leading "https://" becomes
// "http://" (a secure-scheme proxy is used as a plain one). The result must be
// http://HOST:PORT or http://USER:PASSWORD@HOST:PORT (no path, no trailing slash), else status 9
// ("Incorrect proxy format"); a host or port that is no valid URL part gives status 10
// ("Bad Proxy URL").
common::Result<ProxyUrl> ParseProxy(std::string_view text);

}  // namespace ferrow
