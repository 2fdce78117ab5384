#include "common/text/url_userinfo.h"

namespace common::text {

std::optional<TextSpan> UserInfoSpan(std::string_view url) {
  std::size_t begin = url.find("://");
  begin = begin == std::string_view::npos ? 0 : begin + 3;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < begin) return std::nullopt;
  return TextSpan{begin, at};
}

}  // namespace common::text
