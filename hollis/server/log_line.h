#pragma once

#include <initializer_list>
#include <string_view>

namespace hollis::server {

// Logs one line made of several values joined with single blanks.
void LogLine(std::initializer_list<std::string_view> values);

}  // namespace hollis::server
