#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::log {

// How much of a platform answer or a command body goes into a log line.
inline constexpr std::size_t kLoggedBodyBytes = 4096;

// `body` as it goes into a log line: whole up to `limit` bytes; longer, its first `limit` bytes
// followed by "...[N bytes in all]", so that one answer cannot make a line of megabytes.
std::string Excerpt(std::string_view body, std::size_t limit = kLoggedBodyBytes);

}  // namespace common::log
