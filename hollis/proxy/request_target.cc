#include "hollis/proxy/request_target.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <memory>

namespace hollis::proxy {
namespace {

constexpr char kClientIdMark[] = "_clientId_";
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 253;

common::Error InvalidTarget() { return common::Error("invalid request target"); }

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    if (++label > kMaxLabel) return false;
  }
  return label != 0;
}

bool ValidPort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return !port.empty() && port.size() <= 5 && ec == std::errc() &&
         end == port.data() + port.size() && value <= 65535;
}

// "name", "1.2.3.4" or "[v6]", each with an optional ":port", and nothing else.
common::Result<std::pair<std::string, std::string>> SplitAuthority(std::string_view authority) {
  std::string_view host = authority, port;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return InvalidTarget();
    host = authority.substr(0, close + 1);
    std::string inside(authority.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inside.c_str(), &addr) != 1) return InvalidTarget();
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return InvalidTarget();
      port = rest.substr(1);
      hasPort = true;
    }
  } else {
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      hasPort = true;
    }
    if (!ValidName(host)) return InvalidTarget();
  }
  if (hasPort && !ValidPort(port)) return InvalidTarget();
  return std::make_pair(std::string(host), std::string(port));
}

// Splits "path?query#fragment" (the path beginning with "/").
void SplitPath(std::string_view rest, RequestTarget& out) {
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    out.hasFragment = true;
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    out.hasQuery = true;
    out.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  out.path = rest.empty() ? "/" : std::string(rest);
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::string WithClientId(std::string s, const std::string& clientId) {
  const std::string mark = kClientIdMark;
  for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + clientId.size())) {
    s.replace(at, mark.size(), clientId);
  }
  return s;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

common::Result<std::string> Get(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK) return InvalidTarget();
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

common::Result<RequestTarget> ParseRequestTarget(std::string_view target,
                                                 std::optional<std::string_view> hostHeader) {
  RequestTarget out;
  std::string_view authority;
  std::string_view rest;
  if (!target.empty() && target.front() == '/') {
    if (!hostHeader) return InvalidTarget();
    authority = *hostHeader;
    rest = target;
  } else {
    size_t schemeEnd = 0;
    if (StartsWithNoCase(target, "https://")) {
      schemeEnd = 8;
    } else if (StartsWithNoCase(target, "http://")) {
      schemeEnd = 7;
    } else {
      return InvalidTarget();
    }
    auto end = target.find_first_of("/?#", schemeEnd);
    authority = target.substr(schemeEnd, end == std::string_view::npos ? end : end - schemeEnd);
    rest = end == std::string_view::npos ? std::string_view() : target.substr(end);
  }
  auto split = SplitAuthority(authority);
  if (!split) return split.error();
  out.host = split->first;
  out.port = split->second;
  SplitPath(rest, out);
  return out;
}

common::Result<std::string> HttpsUrl(const RequestTarget& target, const std::string& clientId) {
  UrlHandle u(curl_url());
  if (!u) return common::Error("out of memory");
  bool ok = curl_url_set(u.get(), CURLUPART_SCHEME, "https", 0) == CURLUE_OK &&
            curl_url_set(u.get(), CURLUPART_HOST, target.host.c_str(), 0) == CURLUE_OK &&
            (target.port.empty() ||
             curl_url_set(u.get(), CURLUPART_PORT, target.port.c_str(), 0) == CURLUE_OK) &&
            curl_url_set(u.get(), CURLUPART_PATH, WithClientId(target.path, clientId).c_str(), 0) ==
                CURLUE_OK &&
            (!target.hasQuery ||
             curl_url_set(u.get(), CURLUPART_QUERY, WithClientId(target.query, clientId).c_str(),
                          0) == CURLUE_OK) &&
            (!target.hasFragment ||
             curl_url_set(u.get(), CURLUPART_FRAGMENT,
                          WithClientId(target.fragment, clientId).c_str(), 0) == CURLUE_OK);
  if (!ok) return InvalidTarget();
  auto url = Get(u.get(), CURLUPART_URL);
  if (!url) return url.error();
  // Whatever the parts held, the URL must lead to the host that was asked for.
  auto host = UrlHost(*url);
  if (!host || *host != target.host) return InvalidTarget();
  return url;
}

common::Result<std::string> UrlHost(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u) return common::Error("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return InvalidTarget();
  }
  return Get(u.get(), CURLUPART_HOST);
}

}  // namespace hollis::proxy
