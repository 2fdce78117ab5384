#pragma once

#include <string>
#include <string_view>

namespace common::fs {

// The text of an errno value as system errors read in our messages: "permission denied",
// "no such file or directory" (the C library's text with a lower-case first letter).
std::string ErrnoText(int err);

// "<op> <path>: <errno text>", e.g. "open /a/b.tmp: file exists".
std::string PathErrorText(std::string_view op, std::string_view path, int err);

}  // namespace common::fs
