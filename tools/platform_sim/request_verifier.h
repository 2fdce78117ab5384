#pragma once

#include <string>
#include <string_view>

#include "tools/platform_sim/host_identity.h"
#include "tools/platform_sim/sim_types.h"

namespace platform_sim {

struct Verdict {
  bool accepted = false;
  std::string reason;  // why a request was rejected; empty when accepted

  static Verdict Accept() { return {true, ""}; }
  static Verdict Reject(std::string why) { return {false, std::move(why)}; }
};

// Checks a request to an API host as the platform does: Client-ID, Domain-ID, a version-4
// Message-ID and the HMAC-SHA256 signature in Authorization over Domain-ID, Message-ID,
// Event-Type, Event-Subtype and the body as received.
Verdict VerifySignedRequest(const SimRequest& request, std::string_view clientId,
                            const HostIdentity& identity);

// Storage hosts take unsigned requests: only the Client-ID is checked.
Verdict VerifyStorageRequest(const SimRequest& request, std::string_view clientId);

// Lower-case 8-4-4-4-12 hex with version 4 and the RFC 4122 variant.
bool IsUuidV4(std::string_view text);

}  // namespace platform_sim
