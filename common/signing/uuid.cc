#include "common/signing/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/util/hex.h"

namespace common::signing {

Result<std::string> NewUUID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof(b)) {
    ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("secure random source failed: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  std::string hex = util::HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof(b)));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace common::signing
