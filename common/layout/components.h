#pragma once

#include <map>
#include <string>

namespace common::layout {

// Components that may register with the communicator (name to itself).
const std::map<std::string, std::string>& ComponentMap();
// Every known component's numeric id, the base of its session ids.
const std::map<std::string, int>& ComponentIdMap();

}  // namespace common::layout
