#include "common/text/go_format.h"

#include "common/util/hex.h"

#include <cstdint>

#include "common/text/utf8.h"

namespace common::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the `prec` fractional digits of v / 10^prec in front of `out` without trailing zeros,
// and the point only when some digit is left. Returns v / 10^prec.
std::uint64_t PrependFraction(std::string& out, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) out.insert(out.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return v;
}

void PrependInt(std::string& out, std::uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Unsigned negation also covers the smallest int64.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000000000) {
    // Below one second the unit shrinks instead: 1.2ms, 3µs, 12ns.
    int prec;
    if (u < 1000) {
      prec = 0, out = "ns";
    } else if (u < 1000000) {
      prec = 3, out = "\u00B5s";
    } else {
      prec = 6, out = "ms";
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(out.begin(), 'm');
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(out.begin(), 'h');
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  auto hex = [&out](std::uint32_t v, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      out.push_back(kHex[(v >> shift) & 0xF]);
  };
  while (!s.empty()) {
    auto [r, size] = DecodeRune(s);
    if (r == kRuneError && size == 1) {
      out += "\\x";
      hex(static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(0, size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            hex(r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            hex(r, 4);
          } else {
            out += "\\U";
            hex(r, 8);
          }
      }
    }
    s.remove_prefix(size);
  }
  out.push_back('"');
  return out;
}

std::string HexLower(std::string_view s) { return util::HexEncode(s); }

}  // namespace common::text
