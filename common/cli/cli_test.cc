#include <gtest/gtest.h>

#include "common/cli/console_line.h"
#include "common/cli/flag_set.h"

namespace common::cli {
namespace {

const std::vector<FlagDef> kSpecs = {
    {"token", false, "A token to process"},
    {"debug", true, "Enable debug mode"},
};

TEST(FlagSet, SingleAndDoubleDashWithSeparateOrJoinedValues) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-token", "us:abc", "-debug"},
           {"--token", "us:abc", "--debug"},
           {"-token=us:abc", "--debug=true"},
           {"--token=us:abc", "-debug"},
       }) {
    auto p = ParseFlags(kSpecs, args);
    ASSERT_EQ(p.outcome, FlagParse::Outcome::kOk) << args[0];
    EXPECT_EQ(p.Text("token"), "us:abc") << args[0];
    EXPECT_TRUE(p.Flag("debug")) << args[0];
  }
}

TEST(FlagSet, Failures) {
  struct Case {
    std::vector<std::string> args;
    FlagParse::Outcome outcome;
    std::string error;
  };
  const Case cases[] = {
      {{"-nope"}, FlagParse::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-token"}, FlagParse::Outcome::kError, "flag needs an argument: -token"},
      {{"-debug=maybe"},
       FlagParse::Outcome::kError,
       "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-h"}, FlagParse::Outcome::kHelp, ""},
      {{"--help"}, FlagParse::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    auto p = ParseFlags(kSpecs, c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.error, c.error) << c.args[0];
  }
}

TEST(FlagSet, StopsAtFirstNonOptionAndAfterDoubleDash) {
  auto p = ParseFlags(kSpecs, {"-debug=false", "word", "-token", "x"});
  EXPECT_FALSE(p.Flag("debug"));
  EXPECT_EQ(p.Text("token"), "");
  EXPECT_EQ(p.rest, (std::vector<std::string>{"word", "-token", "x"}));
  p = ParseFlags(kSpecs, {"--", "-token"});
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-token"}));
}

TEST(FlagSet, UsageListsOptionsByName) {
  EXPECT_EQ(Usage("tool", kSpecs),
            "Usage of tool:\n  -debug\n    \tEnable debug mode\n  -token string\n    \tA token to "
            "process\n");
}

TEST(ConsoleLine, ColouredUnlessNoColorIsSetAndNotEmpty) {
  EXPECT_TRUE(TagColourWanted(nullptr));
  EXPECT_TRUE(TagColourWanted(""));
  EXPECT_FALSE(TagColourWanted("1"));
}

TEST(ConsoleLine, PaddedToThirtyTwoAndColouredWhenAsked) {
  EXPECT_EQ(ConsoleLine("Ferrow Passed", "PASS", TagColour::kGreen, false),
            "Ferrow Passed                    [PASS]\n");
  EXPECT_EQ(ConsoleLine("Ferrow Passed", "PASS", TagColour::kGreen, true),
            "Ferrow Passed                    [\x1b[32mPASS\x1b[0m]\n");
  EXPECT_EQ(ConsoleLine("x", "ERROR", TagColour::kRed, true).substr(33),
            "[\x1b[31mERROR\x1b[0m]\n");
  EXPECT_EQ(ConsoleLine("y", "WARNING", TagColour::kYellow, true).substr(33),
            "[\x1b[33mWARNING\x1b[0m]\n");
  const std::string longer(40, 'm');
  EXPECT_EQ(ConsoleLine(longer, "FAIL", TagColour::kRed, false), longer + " [FAIL]\n");
}

}  // namespace
}  // namespace common::cli
