#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/error.h"

namespace platform_sim {

// What the platform knows about the one host it serves.
struct HostIdentity {
  std::string domainId;   // lower-case hex SHA-1 of the client certificate's DER bytes
  std::string hashedKey;  // SHA-256 of the DER bytes of client.key's first PEM block (raw)
};

// Reads <dir>/ssl/client.crt and <dir>/ssl/client.key (first PEM block of each). The key is only
// hashed, never parsed, as the host does when it signs.
common::Result<HostIdentity> LoadHostIdentity(const std::filesystem::path& credsDir);

// Called on every request so that credentials replaced on disk count at once. Event-loop thread.
using IdentitySource = std::function<common::Result<HostIdentity>()>;

}  // namespace platform_sim
