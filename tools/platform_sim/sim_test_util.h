#pragma once
// Helpers for the simulator's tests (header-only so it stays out of the library).

#include <chrono>
#include <string>
#include <string_view>

#include "common/http/header_map.h"
#include "common/util/hex.h"
#include "testing/fake_clock.h"
#include "tools/platform_sim/digest.h"
#include "tools/platform_sim/host_identity.h"
#include "tools/platform_sim/sim_types.h"

namespace platform_sim::test {

inline constexpr char kClientId[] = "0123456789abcdef0123456789abcdef";
inline constexpr char kMessageId[] = "3f2b8c1e-9d4a-4b6f-8e21-5c7d9a0b1e2f";

// Signs the way a host does, computed here independently of the code under test.
inline void SignLikeHost(SimRequest& r, const HostIdentity& id,
                         std::string_view clientId = kClientId,
                         std::string_view messageId = kMessageId) {
  r.headers.Set("Client-ID", clientId);
  r.headers.Set("Domain-ID", id.domainId);
  r.headers.Set("Message-ID", messageId);
  std::string data = id.domainId + std::string(messageId) + r.headers.Get("Event-Type") +
                     r.headers.Get("Event-Subtype") + r.body;
  r.headers.Set("Authorization", "HmacSHA256 Signature=" + Base64(HmacSha256(id.hashedKey, data)));
}

inline SimRequest MakeRequest(std::string method, std::string host, std::string target,
                              std::string body = "") {
  SimRequest r;
  r.method = std::move(method);
  r.host = std::move(host);
  r.target = std::move(target);
  r.body = std::move(body);
  r.headers.Set("Host", r.host);
  return r;
}

// A made-up identity; the verifier only compares and hashes.
inline HostIdentity FixedIdentity() {
  return HostIdentity{common::util::HexEncode(Sha1("certificate")), Sha256("private key")};
}

}  // namespace platform_sim::test
