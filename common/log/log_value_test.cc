/*
 * Checks that LogValue leaves printable text, including quotes and multi-byte letters, as it is
 * and quotes anything with a control character.
 */
#include "common/log/log_value.h"

#include <gtest/gtest.h>

#include <string>

namespace common::log {
namespace {

TEST(LogValueTest, QuotesOnlyValuesWithControlCharacters) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"brantle", "brantle"},
      {"", ""},
      {"with space and \"quotes\"", "with space and \"quotes\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"brantle\nMAIN_1.0_2024/01/01 00:00:00.000000 forged",
       R"("brantle\nMAIN_1.0_2024/01/01 00:00:00.000000 forged")"},
      {"a\rb", R"("a\rb")"},
      {"tab\there", R"("tab\there")"},
      {"nul\0x"s, R"("nul\x00x")"},
      {"del\x7f", R"("del\x7f")"},
      {"c1\xc2\x85", R"("c1\u0085")"},
      {"sep\xe2\x80\xa8", R"("sep\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogValue(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace common::log
