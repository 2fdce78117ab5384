#include "common/cli/percent_decode.h"

#include <gtest/gtest.h>

namespace common::cli {
namespace {

TEST(PercentDecode, DecodesEscapesAndKeepsOtherBytes) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"plain", "plain"},
           {"p%40ss%3aword", "p@ss:word"},
           {"%2F%2f", "//"},
           {"a%00b", std::string("a\0b", 3)},
       }) {
    std::string out = "stale";
    ASSERT_TRUE(PercentDecode(c.in, out)) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(PercentDecode, RefusesBrokenEscapes) {
  for (std::string_view in : {"%", "%4", "abc%", "%zz", "%4g", "a%g1"}) {
    std::string out;
    EXPECT_FALSE(PercentDecode(in, out)) << in;
  }
}

}  // namespace
}  // namespace common::cli
