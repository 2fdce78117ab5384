// Where the credentials of a proxy or server URL lie, for masking them in anything shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace common::text {

struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last byte
};

// The bytes between the first "://" (or the text's start when it has none) and the last "@" after
// it. A password may hold "/", "?", "#" or "@" unencoded, so no earlier delimiter ends the span:
// whatever precedes the last "@" is treated as credentials. Empty when the text has no "@" there.
std::optional<TextSpan> UserInfoSpan(std::string_view url);

}  // namespace common::text
