/*
 * Checks the boundary where a body exactly at the limit stays whole and one byte more is cut.
 */
#include "common/log/log_excerpt.h"

#include <gtest/gtest.h>

namespace common::log {
namespace {

TEST(ExcerptTest, KeepsShortBodiesAndCutsLongOnesWithTheirLength) {
  struct Case {
    std::string body;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd...[5 bytes in all]"},
      {std::string(kLoggedBodyBytes, 'x'), kLoggedBodyBytes, std::string(kLoggedBodyBytes, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.body, c.limit), c.want);
  // 80 MiB is 83886080 bytes; the default limit keeps kLoggedBodyBytes spaces.
  std::string huge(80 * 1024 * 1024, ' ');
  std::string line = Excerpt(huge);
  EXPECT_EQ(line, std::string(kLoggedBodyBytes, ' ') + "...[83886080 bytes in all]");
}

}  // namespace
}  // namespace common::log
