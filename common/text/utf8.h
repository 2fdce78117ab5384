#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t size;
};

// Decodes the first UTF-8 sequence of `s` with Go's rules: an invalid or truncated sequence, an
// overlong form or a surrogate gives {kRuneError, 1}, so callers step over one bad byte at a time.
// An empty input gives {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of `r`; invalid code points become U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space
// (Unicode 15.0.0).
bool IsPrint(char32_t r);

}  // namespace common::text
