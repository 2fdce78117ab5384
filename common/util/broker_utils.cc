/*
 * Unrelated helpers that share no state: a hex SHA-256 digest, error-text cleanup,
 * case-insensitive search, a random seed, wall-clock milliseconds and the heap size in KiB.
 */
#include "common/util/broker_utils.h"

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// GCC ships no sanitizer/allocator_interface.h; the runtime has the function all the same.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif
#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "common/util/hex.h"

namespace common::util {

std::string GetSHA256ChecksumHexEncoded(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

namespace {

void RemoveAll(std::string& s, std::string_view what) {
  // Searching again from pos rather than past it catches a match formed by the bytes the erase
  // joined, so "[[]]" ends up empty.
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) {
    s.erase(pos, what.size());
  }
}

}  // namespace

std::string CleanupErrorMessage(std::string_view errorMessage) {
  std::string out;
  bool first = true;
  size_t start = 0;
  // Using <= lets the text after a trailing comma form one last, empty piece, which is then
  // skipped. A piece that becomes empty only after cleanup still keeps its comma, so
  // a,,"b"<newline>,[] turns into "a,b,".
  while (start <= errorMessage.size()) {
    size_t comma = errorMessage.find(',', start);
    if (comma == std::string_view::npos) comma = errorMessage.size();
    std::string piece(errorMessage.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    for (std::string_view what : {"\"", "\n", "\r", "[]"}) RemoveAll(piece, what);
    if (!first) out.push_back(',');
    out.append(piece);
    first = false;
  }
  return out;
}

bool CaseInsensitiveStringContains(std::string_view a, std::string_view b) {
  // Casting to unsigned char keeps tolower's argument in range for bytes above 0x7F.
  auto it = std::search(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
  // search returns a.begin() for an empty needle, and that equals a.end() when a is empty too, so
  // the empty needle is tested on its own.
  return it != a.end() || b.empty();
}

int64_t GetPRNGSeed() {
  unsigned char bytes[8];
  // A failed or short read falls back to the clock.
  if (getrandom(bytes, sizeof(bytes), 0) == static_cast<ssize_t>(sizeof(bytes))) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];  // little-endian
    int64_t seed;
    // memcpy carries the unsigned bits into the signed seed without an out-of-range conversion.
    std::memcpy(&seed, &v, sizeof(seed));
    return seed;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t GetCurrentEpochTime() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint64_t GetMemUsage() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator replaces malloc's, and keeps its own figures.
  return __sanitizer_get_current_allocated_bytes() / 1024;
#endif
  // Hand freed memory back first so the figure counts live objects, not the allocator's cache.
  malloc_trim(0);
  struct mallinfo2 info = mallinfo2();
  // uordblks counts bytes in use in the arenas and hblkhd counts bytes in separately mapped
  // blocks, where large allocations go.
  return static_cast<uint64_t>(info.uordblks + info.hblkhd) / 1024;
}

}  // namespace common::util
