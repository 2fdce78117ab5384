#pragma once

#include <string>

namespace common::layout {

// The client ID under "Client-ID" in bootstrap.cfg, rendered as text (numbers and booleans too).
// Never fails: every failure is logged and gives an empty text.
std::string GetClientID(const std::string& bootstrapCfgPath);

// The host name, or "unknown".
std::string GetHostname();

}  // namespace common::layout
