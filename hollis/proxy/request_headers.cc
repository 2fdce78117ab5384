#include "hollis/proxy/request_headers.h"

#include <set>
#include <sstream>
#include <vector>

namespace hollis::proxy {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(const std::string& s) {
  const char* ws = " \t";
  auto b = s.find_first_not_of(ws);
  return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(ws) - b + 1);
}

const std::set<std::string>& RequestHopByHop() {
  static const std::set<std::string> names = {
      "connection", "keep-alive", "transfer-encoding", "te",     "trailer",
      "trailers",   "upgrade",    "content-length",    "expect", "host"};
  return names;
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  static const std::string_view kTokenExtras = "!#$%&'*+-.^_`|~";
  for (unsigned char c : name) {
    if (!std::isalnum(c) && kTokenExtras.find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

common::Result<common::http::HeaderMap> EndToEndRequestHeaders(const kj::HttpHeaders& headers) {
  std::vector<std::pair<std::string, std::string>> all;
  std::optional<common::Error> invalid;
  std::set<std::string> named;  // names listed by Connection
  headers.forEach([&](kj::StringPtr name, kj::StringPtr value) {
    std::string_view n(name.begin(), name.size());
    std::string_view v(value.begin(), value.size());
    if (!ValidHeaderName(n) || !ValidHeaderValue(v)) {
      if (!invalid) invalid = common::Error("invalid header field");
      return;
    }
    if (Lower(n) == "connection") {
      std::stringstream list{std::string(v)};
      std::string item;
      while (std::getline(list, item, ',')) named.insert(Lower(Trim(item)));
    }
    all.emplace_back(std::string(n), std::string(v));
  });
  if (invalid) return *invalid;
  common::http::HeaderMap out;
  for (auto& [name, value] : all) {
    std::string lower = Lower(name);
    if (RequestHopByHop().count(lower) != 0 || lower.rfind("proxy-", 0) == 0 ||
        named.count(lower) != 0) {
      continue;
    }
    out.Add(name, value);
  }
  return out;
}

HeaderList ResponseHeadersForCaller(const HeaderList& headers) {
  static const std::set<std::string> drop = {
      "connection",          "keep-alive", "proxy-authenticate",
      "proxy-authorization", "te",         "trailers",
      "transfer-encoding",   "upgrade",    "content-length"};
  HeaderList out;
  for (const auto& [name, value] : headers) {
    if (drop.count(Lower(name)) == 0) out.emplace_back(name, value);
  }
  return out;
}

}  // namespace hollis::proxy
