/*
 * Parses the parts of a request target that the routes need and builds the common responses. Path
 * cuts the target at the first '?'. Query and HasQuery scan the query string pair by pair with
 * FindQuery. HostWithoutPort reduces a Host header to a lower-case name.
 */
#include "tools/platform_sim/sim_types.h"

#include <algorithm>
#include <cctype>

namespace platform_sim {

namespace {

std::string_view QueryString(const std::string& target) {
  auto q = target.find('?');
  // With no '?' the query is empty, so every lookup reports absent.
  if (q == std::string::npos) return {};
  return std::string_view(target).substr(q + 1);
}

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Decodes %XX only when two hex digits follow: "a%2Fb" becomes "a/b", while "100%" and "%zz"
    // stay literal; '+' is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Finds `name` among the '&'-separated pairs and percent-decodes its value.
bool FindQuery(std::string_view query, std::string_view name, std::string* value) {
  // The first match wins, so "a=1&a=2" gives "1". A key with no '=' counts as present with an
  // empty value. Keys are compared as sent, without decoding.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (key == name) {
      if (value) *value = eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1));
      return true;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

}  // namespace

// With no '?', find returns npos and substr keeps the whole target.
std::string SimRequest::Path() const { return target.substr(0, target.find('?')); }

std::string SimRequest::Query(std::string_view name) const {
  std::string value;
  FindQuery(QueryString(target), name, &value);
  return value;
}

bool SimRequest::HasQuery(std::string_view name) const {
  return FindQuery(QueryString(target), name, nullptr);
}

SimResponse SimResponse::Json(int status, std::string body) {
  return SimResponse{status, "application/json", std::move(body), {}};
}

SimResponse SimResponse::Text(int status, std::string body) {
  return SimResponse{status, "text/plain; charset=utf-8", std::move(body), {}};
}

SimResponse SimResponse::Empty(int status) { return SimResponse{status, "", "", {}}; }

std::string HostWithoutPort(std::string_view hostHeader) {
  std::string_view host = hostHeader;
  // "[::1]:8080" keeps "[::1]", and an unclosed bracket keeps the whole header; otherwise
  // everything from the first ':' is dropped, so "API.Example:443" becomes "api.example".
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    host = host.substr(0, close == std::string_view::npos ? host.size() : close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  std::string out(host);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace platform_sim
