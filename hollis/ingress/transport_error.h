#pragma once

#include <string>

#include "common/error.h"

namespace hollis::ingress {

inline constexpr char kTransportErrorId[] = "TransportError";

// A failure on the way to the platform: its text says what failed, and the address last dialled
// stays attached.
common::Error TransportError(const std::string& text, const std::string& lastDialled);

}  // namespace hollis::ingress
