#include "common/signing/uuid.h"

#include <openssl/rand.h>

#include "common/util/hex.h"

namespace common::signing {

Result<std::string> NewUUID() {
  // OpenSSL's generator is seeded from the kernel and reseeds itself; it spares a system call
  // on every request.
  unsigned char b[16];
  if (RAND_bytes(b, sizeof(b)) != 1) return Error("secure random source failed");
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  std::string hex = util::HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof(b)));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace common::signing
