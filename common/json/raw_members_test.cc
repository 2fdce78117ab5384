/*
 * Checks the raw member scanner against hand-written objects: value bytes kept exactly, names
 * decoded and folded, the last-match and null rules, and deep nesting.
 */
#include "common/json/raw_members.h"

#include <gtest/gtest.h>

#include <string>

namespace common::json {
namespace {

TEST(RawMembers, KeepTheBytesAsSent) {
  // The text holds brackets and quotes inside strings, an escaped quote, white space around every
  // token and an escaped name, each of which would end or misname a member if scanned carelessly.
  const std::string doc =
      R"( { "a" : [1, {"x":"]}"}] , "b":"q\"uo}te" ,"c":null,"d" : -1.5e3,"\u0065":{"n":[]} } )";
  auto members = RawMembers(doc);
  ASSERT_EQ(members.size(), 5u);
  EXPECT_EQ(members[0], (std::pair<std::string, std::string_view>{"a", R"([1, {"x":"]}"}])"}));
  EXPECT_EQ(members[1].second, R"("q\"uo}te")");
  EXPECT_EQ(members[2].second, "null");
  EXPECT_EQ(members[3].second, "-1.5e3");
  EXPECT_EQ(members[4].first, "e");
  EXPECT_EQ(members[4].second, R"({"n":[]})");
  EXPECT_TRUE(RawMembers("[1,2]").empty());
  EXPECT_TRUE(RawMembers("{}").empty());
}

TEST(RawMember, LastMatchWinsNamesFoldCaseAndNullRules) {
  struct Case {
    std::string doc, name;
    bool keepNull;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"commandData":["a"]})", "commanddata", true, R"(["a"])"},
      {R"({"CommandData":1,"commandDATA":2})", "commandData", true, "2"},
      {R"({"command":{"a":1},"command":null})", "command", false, R"({"a":1})"},
      {R"({"command":{"a":1},"command":null})", "command", true, "null"},
      {R"({"command":null})", "command", false, "null"},
      {R"({"other":1})", "command", true, std::nullopt},
      {R"({"commandDatа":1})", "commandData", true, std::nullopt},  // Cyrillic а: full bytes
      {"{\"\u212Aey\":1}", "key", true, "1"},  // the Kelvin sign folds to k, as in Go
  };
  // Each case runs RawMember once; a missing want means nothing may match, as for a name that
  // differs by a non-ASCII letter with no ASCII folding.
  for (const auto& c : cases) {
    auto got = RawMember(c.doc, c.name, c.keepNull);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.doc;
      EXPECT_EQ(*got, *c.want) << c.doc;
    } else {
      EXPECT_FALSE(got.has_value()) << c.doc;
    }
  }
}

TEST(RawMembers, DeepNestingNeedsNoRecursion) {
  // One hundred thousand levels of nesting, walked by SkipValue's depth counter in a single loop.
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string doc = R"({"d":)" + deep + R"(,"e":1})";  // outlives the views into it
  auto members = RawMembers(doc);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].second.size(), deep.size());
  EXPECT_EQ(members[1].second, "1");
}

}  // namespace
}  // namespace common::json
