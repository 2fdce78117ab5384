#include "ferrow/token.h"

#include <gtest/gtest.h>

#include "ferrow/exit_error.h"

namespace ferrow {
namespace {

TEST(ParseToken, Table) {
  struct Case {
    std::string token;
    int status;  // 0: parsed
    std::string message;
    std::string label;
  };
  const Case cases[] = {
      {"us:secret", 0, "", "us"},
      {"us1:secret", 0, "", "us"},
      {"aps2:s", 0, "", "aps2"},
      {"me1:s", 0, "", "me1"},
      {"nocolon", 7, "Failed to parse token", ""},
      {"us:a:b", 7, "Failed to parse token", ""},
      {":secret", 7, "Failed to parse token", ""},
      {"us:", 7, "Failed to parse token", ""},
      {"", 7, "Failed to parse token", ""},
      {"u:secret", 8, "Invalid region provided in token", ""},
      {"usaaa:secret", 8, "Invalid region provided in token", ""},
      {"US:secret", 8, "Failed to parse region", ""},
      {"zz:secret", 8, "Failed to parse region", ""},
      {"usg1:secret", 8, "Failed to parse region", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseToken(c.token, false);
    if (c.status == 0) {
      ASSERT_TRUE(t.ok()) << c.token;
      EXPECT_EQ(t->label, c.label) << c.token;
      EXPECT_EQ(t->secret, c.token.substr(c.token.find(':') + 1));
    } else {
      ASSERT_FALSE(t.ok()) << c.token;
      EXPECT_EQ(ExitStatusOf(t.error()), c.status) << c.token;
      EXPECT_EQ(t.error().message(), c.message) << c.token;
    }
  }
}

TEST(ParseToken, FipsEditionKnowsOnlyItsRegion) {
  auto t = ParseToken("usg1:s", true);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->label, "usg1");
  auto us = ParseToken("us:s", true);
  ASSERT_FALSE(us.ok());
  EXPECT_EQ(us.error().message(), "Failed to parse region");
}

TEST(MaskToken, NeverShowsTheSecret) {
  EXPECT_EQ(MaskToken("us1:topsecret"), "us1:xxxxx");
  EXPECT_EQ(MaskToken("topsecret"), "xxxxx");
  EXPECT_EQ(MaskToken(""), "");
  EXPECT_EQ(MaskToken("us:a:b").find("a:b"), std::string::npos);
}

}  // namespace
}  // namespace ferrow
