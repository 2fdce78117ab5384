#include "hollis/proxydiscovery/proxy.h"

#include <algorithm>

#include "common/text/url_userinfo.h"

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
  // A password may hold "/", "?", "#" or "@" unencoded (which is what makes such a text fail to
  // parse), so everything up to the last "@" counts as credentials.
  auto span = common::text::UserInfoSpan(text);
  if (!span) return text;
  std::string_view info(text.data() + span->begin, span->end - span->begin);
  std::string masked =
      info.find(':') != std::string_view::npos ? "<username>:<password>" : "<username>";
  return text.substr(0, span->begin) + masked + text.substr(span->end);
}

}  // namespace hollis::proxydiscovery
