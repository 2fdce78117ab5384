#include "hollis/proxydiscovery/proxy.h"

#include <algorithm>

namespace hollis::proxydiscovery {
namespace {

std::string LowerTrim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  s = b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(ws) - b + 1);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::pair<std::string, bool> Proxy::Username() const {
  return {user_.value_or(""), user_.has_value()};
}

std::pair<std::string, bool> Proxy::Password() const {
  return {password_.value_or(""), password_.has_value()};
}

Url Proxy::URL() const {
  Url u;
  u.scheme = protocol_;
  bool v6 = host_.find(':') != std::string::npos;
  u.host = (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
  u.user = user_;
  u.password = password_;
  return u;
}

std::string Proxy::String() const {
  std::string creds;
  if (user_) creds = password_ ? "<username>:<password>@" : "<username>@";
  return src_ + "|" + protocol_ + "://" + creds + host_ + ":" + std::to_string(port_);
}

common::Result<Proxy> NewProxy(const Url* url, const std::string& src) {
  if (url == nullptr) return common::Error("nil URL");
  if (url->host.empty()) return common::Error("empty host");
  auto hp = SplitHostPort(url);
  if (!hp) return hp.error();
  if (hp->first.empty()) return common::Error("empty host");
  Proxy p;
  p.protocol_ = LowerTrim(url->scheme);
  p.host_ = hp->first;
  p.port_ = hp->second == 0 ? kDefaultProxyPort : hp->second;
  p.user_ = url->user;
  if (url->user) p.password_ = url->password;
  p.src_ = src;
  return p;
}

std::string MaskProxyText(const std::string& text) {
  auto start = text.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = text.find_first_of("/?#", start);
  auto at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return text;
  std::string info = text.substr(start, at - start);
  std::string masked = info.find(':') != std::string::npos ? "<username>:<password>" : "<username>";
  return text.substr(0, start) + masked + text.substr(at);
}

}  // namespace hollis::proxydiscovery
