#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace common::text {

// Text renderings that match Go's fmt verbs, for log lines and messages whose bytes are fixed.

// %v of a duration: "0s", "1ns", "1.5µs", "2ms", "1.5s", "3m0s", "1h2m3.5s", "-1m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// %q of a text: a double-quoted literal; \a \b \f \n \r \t \v \\ \" escaped, printable Unicode
// kept, other runes as \xNN (below U+0080), \uNNNN or \UNNNNNNNN, and each invalid UTF-8 byte as
// \xNN.
std::string Quote(std::string_view s);

// %x of a text: two lower-case hexadecimal digits per byte.
std::string HexLower(std::string_view s);

// %t.
inline std::string_view BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace common::text
