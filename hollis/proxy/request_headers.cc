/*
 * Reduces a component's request headers to its end-to-end headers, and decides which headers of
 * the platform's answer reach the caller. EndToEndRequestHeaders makes two passes. The first
 * checks every name and value and collects each Connection header's list. The second drops the
 * fixed hop-by-hop names, any Proxy-* name and any name that a collected Connection list holds. A
 * single invalid field refuses the whole request before any map is built.
 */
#include "hollis/proxy/request_headers.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace hollis::proxy {
namespace {

using common::http::EqualsIgnoreCase;

// Only spaces and tabs count as whitespace. An empty or all-blank input yields an empty view, so "
// a b " gives "a b".
std::string_view Trim(std::string_view s) {
  const char* ws = " \t";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // find_last_not_of cannot miss here, because b already found a non-blank character.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Case-insensitive membership in a fixed array; N is deduced from the array, so the lists need no
// separate count.
template <size_t N>
bool OneOf(std::string_view name, const std::string_view (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names),
                     [name](std::string_view n) { return EqualsIgnoreCase(name, n); });
}

// Besides the usual hop-by-hop names, Content-Length, Expect and Host are dropped because the
// upstream request sets its own.
constexpr std::string_view kRequestHopByHop[] = {
    "connection", "keep-alive", "transfer-encoding", "te",     "trailer",
    "trailers",   "upgrade",    "content-length",    "expect", "host"};

// The answer list has no prefix rule, so only the two Proxy-* names listed here are held back from
// the caller.
constexpr std::string_view kAnswerHopByHop[] = {
    "connection",          "keep-alive", "proxy-authenticate",
    "proxy-authorization", "te",         "trailers",
    "transfer-encoding",   "upgrade",    "content-length"};

}  // namespace

// Compares each comma-separated item after trimming. For the list "keep-alive, Foo" and the name
// "foo", the first item misses and " Foo" trims to "Foo", which matches.
bool ListNames(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (EqualsIgnoreCase(Trim(list.substr(0, comma)), name)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  // A name passes only if every byte is alphanumeric or one of these token punctuation characters.
  static const std::string_view kTokenExtras = "!#$%&'*+-.^_`|~";
  for (unsigned char c : name) {
    if (!std::isalnum(c) && kTokenExtras.find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The header views point into `headers`, which outlives this call.
common::Result<common::http::HeaderMap> EndToEndRequestHeaders(const kj::HttpHeaders& headers) {
  // Fields are gathered first because a Connection header can come after the names it lists, so
  // filtering has to wait for the whole set.
  std::vector<std::pair<std::string_view, std::string_view>> all;
  std::vector<std::string_view> connectionLists;
  bool invalid = false;
  headers.forEach([&](kj::StringPtr name, kj::StringPtr value) {
    std::string_view n(name.begin(), name.size());
    std::string_view v(value.begin(), value.size());
    // The return only skips this field and forEach goes on; the flag refuses the request
    // afterwards.
    if (!ValidHeaderName(n) || !ValidHeaderValue(v)) {
      invalid = true;
      return;
    }
    // Every Connection header is kept, so a name listed in any one of them is dropped.
    if (EqualsIgnoreCase(n, "connection")) connectionLists.push_back(v);
    all.emplace_back(n, v);
  });
  if (invalid) return common::Error("invalid header field");
  common::http::HeaderMap out;
  for (const auto& [name, value] : all) {
    if (OneOf(name, kRequestHopByHop) || StartsWithIgnoreCase(name, "proxy-") ||
        std::any_of(connectionLists.begin(), connectionLists.end(),
                    [name = name](std::string_view list) { return ListNames(list, name); })) {
      continue;
    }
    out.Add(name, value);
  }
  return out;
}

// Any name not in the answer list is forwarded, with case ignored.
bool ForwardedToCaller(std::string_view answerHeader) {
  return !OneOf(answerHeader, kAnswerHopByHop);
}

}  // namespace hollis::proxy
