#include "common/text/go_format.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/text/utf8.h"

namespace common::text {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDuration, MatchesGo) {
  struct Case {
    std::int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00B5s"},
      {1500, "1.5\u00B5s"},
      {1234, "1.234\u00B5s"},
      {2000000, "2ms"},
      {2100000, "2.1ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {60000000000, "1m0s"},
      {180000000000, "3m0s"},
      {3600000000000, "1h0m0s"},
      {3723500000000, "1h2m3.5s"},
      {90061000000001, "25h1m1.000000001s"},
      {-1, "-1ns"},
      {-1500000000, "-1.5s"},
      {-180000000000, "-3m0s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
  }
}

TEST(Quote, MatchesGo) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\u00E9 \u65E5\u672C", "\"caf\u00E9 \u65E5\u672C\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\u00A0", R"("\u00a0")"},              // no-break space is not printable
      {"\u0085", R"("\u0085")"},              // C1 control
      {"\u200B\uFEFF", R"("\u200b\ufeff")"},  // format characters
      {"\U000E0001", R"("\U000e0001")"},
      {"\uE000", R"("\ue000")"},  // private use
      {"\uFFFD", "\"\uFFFD\""},   // a real replacement character is kept
      {"a\xffz", R"("a\xffz")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(HexLower, BytesOfText) {
  EXPECT_EQ(HexLower(""), "");
  EXPECT_EQ(HexLower("hi"), "6869");
  EXPECT_EQ(HexLower(std::string("\x00\xff\x0a", 3)), "00ff0a");
}

TEST(BoolText, Words) {
  EXPECT_EQ(BoolText(true), "true");
  EXPECT_EQ(BoolText(false), "false");
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  for (char32_t r : {U'\0', U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, r);
    auto d = DecodeRune(s);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.size, s.size());
  }
  EXPECT_EQ(DecodeRune("").size, 0u);
  EXPECT_EQ(DecodeRune("\xf4\x90\x80\x80").size, 1u);  // above U+10FFFF
}

TEST(Utf8, IsPrint) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_FALSE(IsPrint('\t'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_TRUE(IsPrint(0xA1));
  EXPECT_TRUE(IsPrint(0x4E00));   // CJK ideograph range
  EXPECT_TRUE(IsPrint(0x31350));  // CJK extension H, new in Unicode 15.0
  EXPECT_FALSE(IsPrint(0x378));   // unassigned
  EXPECT_FALSE(IsPrint(0x110000));
}

}  // namespace
}  // namespace common::text
