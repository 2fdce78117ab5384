/*
 * Decodes and encodes single UTF-8 code points and tells printable ones apart. DecodeRune checks a
 * sequence byte by byte and reports any bad one as U+FFFD of length one. AppendRune writes the
 * reverse form. IsPrint does a binary search over a table of inclusive code point ranges.
 */
#include "common/text/utf8.h"

#include <algorithm>
#include <iterator>

namespace common::text {
namespace {

struct RuneRange {
  char32_t lo, hi;
};

// IsPrint's binary search needs these ranges sorted by lo and not overlapping one another.
constexpr RuneRange kPrintRanges[] = {
#include "common/text/print_table.inc"
};

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  // Length and the allowed range of the second byte, which rules out overlong forms, surrogates
  // and values above U+10FFFF.
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r = 0;
  // C0 and C1 are left out because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // A sequence cut short by the end of input still consumes only one byte, like any other bad
  // sequence.
  if (s.size() < n) return {kRuneError, 1};
  if (b(1) < lo || b(1) > hi) return {kRuneError, 1};
  for (std::size_t i = 1; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {kRuneError, 1};
    // Each continuation byte adds six bits: E2 82 AC gives 0x02, then 0x82, then 0x20AC.
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above U+10FFFF come out as the three bytes of U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrint(char32_t r) {
  // upper_bound finds the first range whose lo exceeds r, so the range just before it is the only
  // one that could hold r; an r below the first range's lo leaves it at begin and gives false.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const RuneRange& range) { return v < range.lo; });
  return it != std::begin(kPrintRanges) && r <= std::prev(it)->hi;
}

}  // namespace common::text
