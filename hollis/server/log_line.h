#pragma once

#include <initializer_list>
#include <string_view>

namespace hollis::server {

// Logs one line made of several values joined with single blanks. Names and command types come
// from RPC peers: each value is rendered so that it cannot break the line.
void LogLine(std::initializer_list<std::string_view> values);

}  // namespace hollis::server
