/*
 * Covers error-text cleanup, the SHA-256 and substring helpers, Base64 round trips and the heap
 * figure.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/util/broker_utils.h"
#include "common/util/hex.h"

namespace common::util {
namespace {

TEST(CleanupErrorMessage, Cases) {
  // Pieces that start empty vanish and pieces emptied by cleanup keep their comma. Brackets
  // survive unless they sit together as "[]" after the quotes are gone.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a,,\"b\"\n,[]", "a,b,"}, {"", ""},           {",,", ""},
      {"x\r\ny", "xy"},          {"[\"a\"]", "[a]"}, {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanupErrorMessage(c.in), c.out) << c.in;
}

TEST(Utils, ChecksumAndContains) {
  EXPECT_EQ(GetSHA256ChecksumHexEncoded(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(CaseInsensitiveStringContains("Hello World", "WORLD"));
  EXPECT_FALSE(CaseInsensitiveStringContains("Hello", "help"));
  // An empty needle is found in any text.
  EXPECT_TRUE(CaseInsensitiveStringContains("a", ""));
}

TEST(Utils, Base64RoundTrip) {
  // The two-byte string holding a NUL and 0xFF checks that binary data survives the round trip.
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff", 2)}) {
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s);
  }
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  // Three characters do not make a whole group.
  EXPECT_FALSE(Base64Decode("abc").ok());
}

TEST(Utils, MemUsageIsPlausible) {
  // The figure tracks live heap blocks: a large live block shows up.
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP()
      << "ThreadSanitizer's allocator keeps its blocks out of the C library's heap figures";
#endif
  uint64_t before = GetMemUsage();
  auto* big = new char[8 << 20];
  big[0] = 1;
  uint64_t during = GetMemUsage();
  delete[] big;
  // 8 << 20 bytes is 8192 KiB; 64 KiB of slack allows for other heap changes between the two
  // readings.
  EXPECT_GE(during, before + 8 * 1024 - 64);
}

}  // namespace
}  // namespace common::util
