#include "common/cli/exit_status.h"

#include <gtest/gtest.h>

namespace common::cli {
namespace {

TEST(ExitStatus, StatusSurvivesWrapping) {
  Error e = ExitStatusError("tool", 9, "Incorrect proxy format");
  EXPECT_EQ(e.message(), "Incorrect proxy format");
  EXPECT_EQ(ExitStatusOf("tool", e), 9);
  EXPECT_EQ(ExitStatusOf("tool", Error::Wrap("outer", e)), 9);
}

TEST(ExitStatus, OneWhenNoStatusForThisTool) {
  EXPECT_EQ(ExitStatusOf("tool", Error("plain")), 1);
  EXPECT_EQ(ExitStatusOf("tool", ExitStatusError("other", 4, "x")), 1);
  EXPECT_EQ(ExitStatusOf("tool", Error::WithId("tool-exit-", "no digits")), 1);
}

}  // namespace
}  // namespace common::cli
