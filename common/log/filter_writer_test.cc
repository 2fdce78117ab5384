/*
 * Checks that FilterLogger masks each TOTPSeed text value before the parent sees the line, leaves
 * look-alikes unchanged, and passes back the parent's own status.
 */
#include "common/log/filter_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common::log {
namespace {

// Keeps every line it is given and answers each Write with `result`, so a test can read what the
// filter forwarded and make the parent fail.
class RecordingWriter final : public Writer {
 public:
  Status Write(std::string_view bytes) override {
    lines.emplace_back(bytes);
    return result;
  }
  std::vector<std::string> lines;
  Status result;
};

// Escaped members lose their backslashes in the masked form, as the second case shows; the
// \xff\xfe seed checks that invalid UTF-8 is still matched, and the numeric seed that only quoted
// values are masked.
TEST(FilterLogger, MasksSeeds) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"(cfg {"a":1,"TOTPSeed":"JBSWY3DPEHPK3PXP","b":2})"
       "\n",
       R"(cfg {"a":1,"TOTPSeed":**********,"b":2})"
       "\n"},
      {R"(msg "{\"TOTPSeed\":\"JBSWY3DP\",\"b\":2}")", R"(msg "{"TOTPSeed":**********,\"b\":2}")"},
      {R"({"TOTPSeed":"with spaces and : colons"})", R"({"TOTPSeed":**********})"},
      {R"({"TOTPSeed":""})", R"({"TOTPSeed":**********})"},
      {R"({"TOTPSeed":"x","other":{"TOTPSeed":"y"}})",
       R"({"TOTPSeed":**********,"other":{"TOTPSeed":**********}})"},
      {"{\"TOTPSeed\":\"\xff\xfe\"}", R"({"TOTPSeed":**********})"},
      // Any JSON spacing around the colon, plain or escaped.
      {R"({"TOTPSeed": "spaced"})", R"({"TOTPSeed":**********})"},
      {R"({"TOTPSeed" :"spaced"})", R"({"TOTPSeed":**********})"},
      {"{\n  \"TOTPSeed\" :\t\r\n \"indented\"\n}", "{\n  \"TOTPSeed\":**********\n}"},
      {R"(msg "{\"TOTPSeed\": \"JBSWY3DP\"}")", R"(msg "{"TOTPSeed":**********}")"},
      {R"(msg "{\"TOTPSeed\" : \"JBSWY3DP\", \"b\": 2}")",
       R"(msg "{"TOTPSeed":**********, \"b\": 2}")"},
      // Not the member: left alone.
      {R"({"TOTPSeed"x: "not a member"})", R"({"TOTPSeed"x: "not a member"})"},
      {R"({"totpseed":"lower"})", R"({"totpseed":"lower"})"},
      {R"({"TOTPSeed":12345})", R"({"TOTPSeed":12345})"},
      {"no secrets here\n", "no secrets here\n"},
      {"", ""},
  };
  // A new parent for each case, so exactly one line per Write is expected.
  for (const auto& c : cases) {
    auto parent = std::make_shared<RecordingWriter>();
    FilterLogger filter(parent);
    ASSERT_TRUE(filter.Write(c.in));
    ASSERT_EQ(parent->lines.size(), 1u);
    EXPECT_EQ(parent->lines[0], c.want) << c.in;
  }
}

TEST(FilterLogger, ReturnsParentResult) {
  auto parent = std::make_shared<RecordingWriter>();
  parent->result = Error("disk full");
  FilterLogger filter(parent);
  Status s = filter.Write("line\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disk full");
}

}  // namespace
}  // namespace common::log
