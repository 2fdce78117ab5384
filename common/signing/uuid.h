#pragma once

#include <string>

#include "common/error.h"

namespace common::signing {

// A version-4 UUID from the system's secure random source, lower-case 8-4-4-4-12. Fails rather
// than fall back to a weaker source: no request goes out without a proper Message-ID.
Result<std::string> NewUUID();

}  // namespace common::signing
