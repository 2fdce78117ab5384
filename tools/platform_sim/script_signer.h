#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tools/platform_sim/pki.h"

namespace platform_sim {

// The "security" record of a run-script command and its signature.
struct SignedScript {
  std::string sha256Checksum;  // lower-case hex SHA-256 of the script document
  int64_t expiry = 0;          // seconds since 1970
  std::string signature;       // Base64 of the DER ECDSA signature
};

// Signs script documents as the platform's command-signing CA does: the signed message is the
// Base64 text of {"sha256Checksum":"<hex>","expiry":<n>}, signed with SHA-256.
class ScriptSigner final {
 public:
  explicit ScriptSigner(const Pki& pki) : pki_(pki) {}
  common::Result<SignedScript> Sign(std::string_view document, int64_t expiry) const;

 private:
  const Pki& pki_;
};

// The message the signature covers, for a checksum and expiry.
std::string SignedMessage(std::string_view sha256Checksum, int64_t expiry);

}  // namespace platform_sim
