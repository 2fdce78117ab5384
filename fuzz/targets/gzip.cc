// Gzip input (compressed uploads and answers): decompression within its output bound, and a
// round trip of what it gives.

#include "common/util/gzip.h"

#include <cstdlib>

#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMaxOutput = 1 << 20;
  auto plain = common::util::GzipDecompress(fuzz::AsText(data, size), kMaxOutput);
  if (!plain) return 0;
  if (plain->size() > kMaxOutput) std::abort();
  auto packed = common::util::GzipInChunks(*plain, 4096);
  if (!packed) std::abort();
  auto again = common::util::GzipDecompress(*packed, kMaxOutput);
  if (!again || *again != *plain) std::abort();
  return 0;
}
