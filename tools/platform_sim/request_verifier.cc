/*
 * Decides whether a received request would pass the platform's checks and returns the reason from
 * the first check that fails. API requests are checked for Client-ID, Domain-ID, Message-ID
 * format, Authorization prefix and signature, in that order, so a request missing several headers
 * reports only the earliest. Storage requests share only the Client-ID check.
 */
#include "tools/platform_sim/request_verifier.h"

#include <fmt/format.h>

#include "common/signing/signature.h"
#include "tools/platform_sim/digest.h"

namespace platform_sim {

namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

Verdict CheckClientId(const SimRequest& request, std::string_view clientId) {
  if (!request.headers.Has("Client-ID")) return Verdict::Reject("missing Client-ID");
  std::string got = request.headers.Get("Client-ID");
  if (got != clientId) return Verdict::Reject(fmt::format("unknown Client-ID {:?}", got));
  return Verdict::Accept();
}

}  // namespace

bool IsUuidV4(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Positions 8, 13, 18 and 23 must be dashes and every other character lower-case hex, so
    // upper-case UUIDs fail.
    if (dash ? t[i] != '-' : !IsLowerHex(t[i])) return false;
  }
  // Index 14 is the version digit, and index 19 must be 8, 9, a or b for the variant.
  return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

Verdict VerifySignedRequest(const SimRequest& request, std::string_view clientId,
                            const HostIdentity& identity) {
  if (Verdict v = CheckClientId(request, clientId); !v.accepted) return v;
  const auto& h = request.headers;
  if (!h.Has("Domain-ID")) return Verdict::Reject("missing Domain-ID");
  if (h.Get("Domain-ID") != identity.domainId) {
    return Verdict::Reject(fmt::format("Domain-ID {:?} is not the host's certificate fingerprint",
                                       h.Get("Domain-ID")));
  }
  if (!h.Has("Message-ID")) return Verdict::Reject("missing Message-ID");
  if (!IsUuidV4(h.Get("Message-ID"))) {
    return Verdict::Reject(
        fmt::format("Message-ID {:?} is not a version-4 UUID", h.Get("Message-ID")));
  }
  if (!h.Has("Authorization")) return Verdict::Reject("missing Authorization");
  std::string auth = h.Get("Authorization");
  // rfind with position 0 only matches at the start, which makes this a prefix test; an empty
  // header fails here before any signature is computed.
  if (auth.rfind(common::signing::kAuthorizationPrefix, 0) != 0) {
    return Verdict::Reject("Authorization is not an HmacSHA256 signature");
  }
  std::string_view got =
      std::string_view(auth).substr(common::signing::kAuthorizationPrefix.size());
  if (!ConstantTimeEquals(got,
                          common::signing::BuildSignature(h, request.body, identity.hashedKey))) {
    return Verdict::Reject("signature mismatch");
  }
  return Verdict::Accept();
}

Verdict VerifyStorageRequest(const SimRequest& request, std::string_view clientId) {
  return CheckClientId(request, clientId);
}

}  // namespace platform_sim
