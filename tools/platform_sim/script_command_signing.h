#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tools/platform_sim/script_signer.h"

namespace platform_sim {

// The platform signs every run-script command it hands out. A queued run-script command document
// whose parameters carry no "signature" gets one here: over its inline document (the first
// commandData entry) or, with an empty commandData, over the stored script named by
// parameters.security.sha256Checksum. The expiry is parameters.security.expiry when given, else
// `defaultExpiry`. Anything else (other commands, signed ones, text that is not JSON, an unknown
// checksum, no signer) comes back unchanged, so malformed documents can still be queued.
std::string SignRunScriptCommand(std::string_view document, const ScriptSigner* signer,
                                 const std::map<std::string, std::string>& scripts,
                                 int64_t defaultExpiry);

}  // namespace platform_sim
