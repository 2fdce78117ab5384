/*
 * Checks gzip round trips, feeding input in pieces across zlib's buffers, bounds on the piece
 * size, multi-member input and decoding failures.
 */
#include "common/util/gzip.h"

#include <gtest/gtest.h>

namespace common::util {
namespace {

TEST(Gzip, RoundTrip) {
  std::string big(200000, 'x');
  // Changing every seventh byte keeps the long run from compressing to a trivial stream.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  for (const std::string& data : {std::string(), std::string("hello"), big}) {
    std::string gz = GzipCompress(data);
    ASSERT_GE(gz.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    // The cap equals the input size, which shows that a body of exactly that size is accepted.
    auto back = GzipDecompress(gz, data.size());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, data);
  }
}

TEST(Gzip, InputFedInPiecesComesBackWhole) {
  std::string data(100000, 'x');
  for (size_t i = 0; i < data.size(); i += 3) data[i] = static_cast<char>(i * 31);
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{7}, std::size_t{65536}, data.size(), data.size() + 1}) {
    SCOPED_TRACE(chunk);
    auto gz = GzipInChunks(data, chunk);
    ASSERT_TRUE(gz.ok()) << gz.error().message();
    auto back = GzipDecompress(*gz, data.size());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, data);
  }
  auto whole = Gzip(data);
  ASSERT_TRUE(whole.ok());
  // Gzip and GzipCompress go through the same path, so their output matches byte for byte.
  EXPECT_EQ(*whole, GzipCompress(data));
  auto empty = Gzip("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*GzipDecompress(*empty, 0), "");
}

TEST(Gzip, ChunkSizeOutOfRangeIsAnError) {
  // 1 << 32 is past uInt's range where uInt is 32 bits wide.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1} << 32}) {
    auto gz = GzipInChunks("abc", chunk);
    ASSERT_FALSE(gz.ok());
    EXPECT_EQ(gz.error().message(), "gzip: chunk size out of range");
  }
}

TEST(Gzip, ConcatenatedMembersAndErrors) {
  auto both = GzipDecompress(GzipCompress("ab") + GzipCompress("cd"), 100);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, "abcd");

  auto large = GzipDecompress(GzipCompress("12345"), 4);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().message(), "gzip body too large");

  // Twelve bytes reach just past the ten-byte gzip header, so the deflate data stops early.
  auto cut = GzipDecompress(GzipCompress("some data").substr(0, 12), 100);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "bad gzip body: truncated");

  auto junk = GzipDecompress("not gzip at all", 100);
  ASSERT_FALSE(junk.ok());
  EXPECT_TRUE(junk.error().message().starts_with("bad gzip body: ")) << junk.error().message();
}

}  // namespace
}  // namespace common::util
