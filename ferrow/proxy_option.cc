#include "ferrow/proxy_option.h"

#include <re2/re2.h>

#include <charconv>

#include "ferrow/exit_error.h"

namespace ferrow {
namespace {

constexpr std::string_view kMask = "xxxxx";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// URL user information is percent-encoded; a broken escape makes the URL invalid.
bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '?' || c == '#' || c == '%' || c == '\\' ||
        c == '[' || c == ']') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string ProxyUrl::Redacted() const {
  if (!hasUser) return Address();
  return "http://" + username + ":" + std::string(kMask) + "@" + hostPort;
}

common::Result<ProxyUrl> ParseProxy(std::string_view text) {
  std::string url(text);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  if (url.rfind("https://", 0) == 0) url.erase(4, 1);

  static const RE2 kValidProxy(R"(^http://([^@:]+:)\d{1,5}$)");
  static const RE2 kValidAuthProxy(R"(^http://([^@:]+:)([^@:]+@)([^@:]+:)\d{1,5}$)");
  if (!RE2::FullMatch(url, kValidProxy) && !RE2::FullMatch(url, kValidAuthProxy)) {
    return ExitError(9, "Incorrect proxy format");
  }

  std::string_view rest = std::string_view(url).substr(7);
  ProxyUrl p;
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    auto colon = userinfo.find(':');
    p.hasUser = true;
    if (!PercentDecode(userinfo.substr(0, colon), p.username) ||
        !PercentDecode(userinfo.substr(colon + 1), p.password)) {
      return ExitError(10, "Bad Proxy URL");
    }
    rest.remove_prefix(at + 1);
  }
  const auto colon = rest.rfind(':');
  std::string_view host = rest.substr(0, colon);
  std::string_view port = rest.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (!ValidHost(host) || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return ExitError(10, "Bad Proxy URL");
  }
  p.hostPort = std::string(rest);
  return p;
}

std::string MaskProxyText(std::string_view text) {
  std::size_t start = text.find("://");
  start = (start == std::string_view::npos) ? 0 : start + 3;
  std::size_t end = text.find('/', start);
  if (end == std::string_view::npos) end = text.size();
  const std::size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  const std::size_t colon = text.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + std::string(kMask) + std::string(text.substr(at));
}

}  // namespace ferrow
