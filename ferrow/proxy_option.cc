#include "ferrow/proxy_option.h"

#include <re2/re2.h>

#include <charconv>

#include "common/cli/percent_decode.h"
#include "ferrow/exit_error.h"

namespace ferrow {
namespace {

using common::cli::PercentDecode;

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

}  // namespace ferrow
