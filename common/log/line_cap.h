#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::log {

// The longest message one log line carries. A longer one keeps its first bytes (cut at a character
// boundary) followed by "...[N bytes cut]": an outside value of megabytes must not become lines of
// megabytes, nor copies of them in every writer.
inline constexpr std::size_t kMaxLogMessageBytes = 16 * 1024;

// `message` as a log line carries it: whole up to kMaxLogMessageBytes, else cut as above. Secrets
// are masked before the cut, so that a cut cannot leave a half secret the writers' filter misses.
// The Logger applies it to every line.
std::string CapLogMessage(std::string_view message);

}  // namespace common::log
