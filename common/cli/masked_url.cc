#include "common/cli/masked_url.h"

#include "common/text/url_userinfo.h"

namespace common::cli {

std::string MaskUrlCredentials(std::string_view url) {
  const auto span = common::text::UserInfoSpan(url);
  if (!span) return std::string(url);
  std::string out(url.substr(0, span->begin));
  out += "xxxxx";
  out += url.substr(span->end);
  return out;
}

}  // namespace common::cli
