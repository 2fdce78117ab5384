#pragma once

#include <string>

#include "common/rpc/api.capnp.h"

namespace common::rpc {

// The enumerant's name as the schema spells it ("accSuccess", "commandRECEIVED", "delete"); a
// value outside the enumeration has the empty name. Any thread.
std::string Name(AccErrorCode code);
std::string Name(CommandStatus status);
std::string Name(HttpVerb verb);

}  // namespace common::rpc
