#pragma once

#include <cstddef>

#include "brantle/packet/platform_input.h"
#include "common/error.h"

namespace brantle::packet {

// The longest identifier a command may carry (invocation ID, destination, command and invocation
// type). Real ones are a few dozen bytes; the bound is generous and only keeps a hostile value of
// megabytes out of queues, reports and log lines.
inline constexpr std::size_t kMaxIdentifierBytes = 1024;

// An error naming the first identifier longer than kMaxIdentifierBytes and its length (not its
// text); the command is then refused.
common::Status CheckIdentifierLengths(const PlatformInputJson& input);

}  // namespace brantle::packet
