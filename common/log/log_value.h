#pragma once

#include <string>
#include <string_view>

namespace common::log {

// A value from outside the process (a component name or id from an RPC peer, platform data) as it
// goes into a log line: as it is when it holds no control character, otherwise quoted with its
// control characters escaped (Go's %q), so that a line break cannot forge a log line.
std::string LogValue(std::string_view value);

}  // namespace common::log
