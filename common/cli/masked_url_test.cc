#include "common/cli/masked_url.h"

#include <gtest/gtest.h>

#include <string>

namespace common::cli {
namespace {

TEST(MaskUrlCredentials, HidesEverythingBeforeTheLastAt) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:secret@proxy:3128", "http://xxxxx@proxy:3128"},
      {"http://user:se/cr/et@proxy:3128", "http://xxxxx@proxy:3128"},
      {"http://us/er:secret@proxy:3128", "http://xxxxx@proxy:3128"},
      {"http://user:s?e#c@r@proxy:3128", "http://xxxxx@proxy:3128"},
      {"user:secret@proxy:3128", "xxxxx@proxy:3128"},
      {"http://user@proxy:3128", "http://xxxxx@proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MaskUrlCredentials(in), out) << in;
}

}  // namespace
}  // namespace common::cli
