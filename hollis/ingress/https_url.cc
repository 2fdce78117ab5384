/*
 * Parses, checks and joins http and https URLs and host-and-port authorities, keeping every part
 * as written. ParseHttpsUrl strips the scheme in any case and cuts the authority at the first "/",
 * "?" or "#"; Parse splits the authority with SplitAuthority, cuts the fragment at the first "#"
 * and then the query at the first "?", and checks the result with CheckHttpsUrl. A table built at
 * compile time says which bytes each part may hold, and ValidPart adds percent escapes. ToString
 * joins without checking, so parts built by hand go through BuildHttpsUrl.
 */
#include "hollis/ingress/https_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace hollis::ingress {
namespace {

// Limits on one dot-separated label and on the whole name.
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 253;

// The message names only the failing part, never the URL text.
common::Error InvalidUrl(std::string_view part) {
  return common::Error("invalid URL " + std::string(part));
}

constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHexDigit(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool IsAlnum(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Which characters each part may hold unescaped.
enum CharClass : uint8_t { kInPath = 1, kInQuery = 2 };  // the query's set is the fragment's too

// Path bytes get both bits; "?" gets only the query bit; every other byte, including controls,
// space, DEL, "#" and "%", gets none. Bytes from 0x80 up pass, so UTF-8 text is kept.
constexpr std::array<uint8_t, 256> MakeCharClasses() {
  std::array<uint8_t, 256> classes{};
  constexpr std::string_view kPathChars =
      "-._~"         // unreserved besides letters and digits
      "!$&'()*+,;="  // sub-delims
      ":@/"
      // Printable characters outside the grammar that delimit nothing here (a backslash ends no
      // authority: the host is taken before it). Components send them unescaped and servers take
      // them, so they pass as they are.
      "\"<>[]^`{|}\\";
  for (int c = 0; c < 256; ++c) {
    bool inPath =
        IsAlnum(c) || c >= 0x80 || kPathChars.find(static_cast<char>(c)) != kPathChars.npos;
    if (inPath) classes[c] = kInPath | kInQuery;
  }
  // A "?" in a path would be split off as a query on the next parse, so only query and fragment
  // may hold it.
  classes['?'] = kInQuery;
  return classes;
}

constexpr std::array<uint8_t, 256> kCharClasses = MakeCharClasses();

// Only characters of `charClass` and well-formed percent escapes: no controls, spaces, stray "%"
// or delimiters of a later part.
bool ValidPart(std::string_view text, CharClass charClass) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // A "%" needs two hex digits after it; "/a%2" has size 4, so at i = 2 the check 4 >= 4
      // refuses it.
      if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) {
        return false;
      }
      i += 2;
    } else if ((kCharClasses[c] & charClass) == 0) {
      return false;
    }
  }
  return true;
}

// A leading dot, ".." and a trailing dot all end a label of length 0, which is refused.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!IsAlnum(c) && c != '-' && c != '_') return false;
    if (++label > kMaxLabel) return false;
  }
  return label != 0;
}

// A last label of digits, or "0x" and hex digits, makes resolvers read the name as an address.
bool EndsInNumber(std::string_view name) {
  // With no dot, rfind gives npos and npos + 1 wraps to 0, so the whole name is the last label.
  // ValidHost calls this only on names ValidName accepted, so that label is never empty.
  std::string_view last = name.substr(name.rfind('.') + 1);
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    // "a.0x" leaves no digits after the prefix; the empty loop returns true, and ValidHost then
    // demands a real IPv4 address.
    last.remove_prefix(2);
    for (char c : last) {
      if (!IsHexDigit(c)) return false;
    }
    return true;
  }
  for (char c : last) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ValidAddress(int family, std::string_view text) {
  // Sized for IPv6, which is large enough for either family.
  std::array<unsigned char, sizeof(in6_addr)> addr{};
  return inet_pton(family, std::string(text).c_str(), addr.data()) == 1;
}

bool ValidHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // Requiring more than two characters refuses "[]"; inet_pton refuses zone suffixes such as
    // "%25eth0".
    return host.size() > 2 && host.back() == ']' &&
           ValidAddress(AF_INET6, host.substr(1, host.size() - 2));
  }
  return ValidName(host) && (!EndsInNumber(host) || ValidAddress(AF_INET, host));
}

bool ValidPort(std::string_view port) {
  unsigned value = 0;
  // from_chars reads no sign, so "+1" and "-1" fail; at most five characters lets "00080" through
  // but not "000080".
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return !port.empty() && port.size() <= 5 && ec == std::errc() &&
         end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// `lowerPrefix` must already be lower case; only ASCII capitals are folded.
bool StartsWithNoCase(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != lowerPrefix[i]) return false;
  }
  return true;
}

}  // namespace

common::Result<Authority> SplitAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (!authority.empty() && authority.front() == '[') {
    // The first "]" closes the address, so "[::1]]" leaves "]" as the rest, which is not ":" and
    // is refused.
    auto close = authority.find(']');
    if (close == std::string_view::npos) return InvalidUrl("host");
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return InvalidUrl("host");
      port = rest.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so "h:1:2" gives the port "1:2", which ValidPort refuses, and a
    // bare "::1" gives an empty host.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!ValidHost(host)) return InvalidUrl("host");
  // A colon with nothing after it gives an empty port, which ValidPort refuses.
  if (port && !ValidPort(*port)) return InvalidUrl("port");
  return Authority{std::string(host), std::string(port.value_or(""))};
}

namespace {

// `rest` is what follows the authority: empty or beginning with "/", "?" or "#".
common::Result<HttpsUrl> Parse(std::string scheme, std::string_view authority,
                               std::string_view rest) {
  auto split = SplitAuthority(authority);
  if (!split) return split.error();
  HttpsUrl url;
  url.scheme = std::move(scheme);
  url.host = std::move(split->host);
  url.port = std::move(split->port);
  // The fragment is cut first, so a "?" inside it (as in "#f/g?h") stays in the fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // An empty rest keeps the struct's default path "/".
  if (!rest.empty()) url.path = std::string(rest);
  // Re-checks every part, which refuses stray characters that splitting alone lets through.
  if (auto checked = CheckHttpsUrl(url); !checked) return checked.error();
  return url;
}

}  // namespace

common::Result<HttpsUrl> ParseHttpsUrl(std::string_view text) {
  std::string scheme;
  if (StartsWithNoCase(text, "https://")) {
    scheme = "https";
  } else if (StartsWithNoCase(text, "http://")) {
    scheme = "http";
  } else {
    return InvalidUrl("scheme");
  }
  // Drops the scheme and "://", 5 + 3 bytes for "https".
  text.remove_prefix(scheme.size() + 3);
  // A backslash does not end the authority, so "elsewhere.test\\@..." stays there and fails the
  // host check.
  auto authorityEnd = std::min(text.find_first_of("/?#"), text.size());
  return Parse(std::move(scheme), text.substr(0, authorityEnd), text.substr(authorityEnd));
}

common::Result<HttpsUrl> ParseOriginForm(std::string_view authority, std::string_view target) {
  // Requiring "/" first refuses "*" and an empty target.
  if (target.empty() || target.front() != '/') return InvalidUrl("path");
  return Parse("https", authority, target);
}

common::Status CheckHttpsUrl(const HttpsUrl& url) {
  if (url.scheme != "https" && url.scheme != "http") return InvalidUrl("scheme");
  if (!ValidHost(url.host)) return InvalidUrl("host");
  if (!url.port.empty() && !ValidPort(url.port)) return InvalidUrl("port");
  if (url.path.empty() || url.path.front() != '/' || !ValidPart(url.path, kInPath)) {
    return InvalidUrl("path");
  }
  if (url.query && !ValidPart(*url.query, kInQuery)) return InvalidUrl("query");
  if (url.fragment && !ValidPart(*url.fragment, kInQuery)) return InvalidUrl("fragment");
  return common::Status::Ok();
}

std::string ToString(const HttpsUrl& url) {
  std::string text = url.scheme + "://" + url.host;
  if (!url.port.empty()) text += ":" + url.port;
  text += OriginForm(url);
  if (url.fragment) text += "#" + *url.fragment;
  return text;
}

common::Result<std::string> BuildHttpsUrl(const HttpsUrl& url) {
  if (auto checked = CheckHttpsUrl(url); !checked) return checked.error();
  return ToString(url);
}

std::string OriginForm(const HttpsUrl& url) {
  return url.query ? url.path + "?" + *url.query : url.path;
}

uint16_t PortNumber(const HttpsUrl& url) {
  uint16_t port = url.scheme == "http" ? 80 : 443;
  // from_chars leaves the default untouched when the port is empty; "00081" gives 81.
  std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);
  return port;
}

}  // namespace hollis::ingress
