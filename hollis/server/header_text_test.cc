/*
 * Table tests for CanonicalHeaderKey and HeaderValueText; each value case parses its JSON document
 * first.
 */
#include "hollis/server/header_text.h"

#include <gtest/gtest.h>

namespace hollis::server {
namespace {

TEST(HeaderTextTest, CanonicalKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"},
      {"COMPONENT-ID", "Component-Id"},
      {"x-a-b", "X-A-B"},
      {"invocation-id", "Invocation-Id"},
      {"with space", "with space"},
      {"a_b", "A_b"},
      {"-lead", "-Lead"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
  }
}

TEST(HeaderTextTest, ValueTexts) {
  // The number cases sit on both sides of the switch to exponent form: 0.0001 and 123456 stay
  // fixed, while 0.00001 and 1000000 do not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("text")", "text"},
      {"true", "true"},
      {"false", "false"},
      {"12345", "12345"},
      {"-7", "-7"},
      {"1.5", "1.5"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"123456", "123456"},
      {"1234567", "1.234567e+06"},
      {"1000000", "1e+06"},
      {"0", "0"},
      {"0.1", "0.1"},
      {"null", "null"},
      {R"({"a":[1]})", R"({"a":[1]})"},
  };
  for (const auto& [doc, want] : cases) {
    auto parsed = common::json::Parse(doc);
    // A document that fails to parse stops the test at that case.
    ASSERT_TRUE(parsed.ok()) << doc;
    EXPECT_EQ(HeaderValueText(*parsed), want) << doc;
  }
}

}  // namespace
}  // namespace hollis::server
