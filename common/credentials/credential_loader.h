#pragma once

#include <string>

#include "common/error.h"

namespace common::credentials {

// The host's identity material. Every call reads the certificate folder again, so new
// credentials take effect on the next request. Thread-safe.
class CredentialLoader {
 public:
  virtual ~CredentialLoader() = default;
  // SHA-1 of the client certificate's DER bytes (20 raw bytes).
  virtual Result<std::string> ReadFingerPrint() const = 0;
  // SHA-256 of the private key's DER bytes (32 raw bytes): the request signing key.
  virtual Result<std::string> ReadHashedKey() const = 0;
};

}  // namespace common::credentials
