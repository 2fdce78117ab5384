/*
 * Tests the beacon settings file against a real temporary directory and the parser on its own. The
 * file tests check what Fetch returns, whether it rewrites the file, and what it logs on each
 * path. The parser tests check which texts are rejected and, for each bound, the clamped values
 * and the exact log lines in order.
 */
#include "brantle/beacon/beacon_config.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace brantle::beacon {
namespace {

// The exact bytes Fetch writes for the defaults: the fields in declaration order, compact, with
// the newline that save appends.
constexpr char kDefaultsFile[] =
    "{\"PermanentLongBeacons\":false,\"PerformLongBeaconsAfterAnyCommand\":true,"
    "\"DurationToPerformLongBeaconsAfterAnyCommandSeconds\":600,"
    "\"IntervalBetweenShortBeaconsSeconds\":90,\"DebugEnabled\":false,"
    "\"CCSBeaconIntervalMinutes\":3,\"BeaconJitterSeconds\":30}\n";

// A missing file makes fetch fail, so Fetch creates the file with the defaults and logs the
// failure.
TEST(BeaconConfigFile, MissingFileIsCreatedWithTheDefaults) {
  testing_support::TempDir dir;
  testing_support::LogCapture logs;
  OsFileSystem fs;
  BeaconConfigFile file(fs, (dir.path() / "beacon_info.json").string());
  EXPECT_EQ(file.Fetch(), BeaconConfig{});
  EXPECT_EQ(dir.ReadFile("beacon_info.json"), kDefaultsFile);
  EXPECT_TRUE(logs.Contains("Failed to get beacon config data "));
  EXPECT_TRUE(logs.Contains(". Defaulting settings."));
}

// The lowercase key still sets PermanentLongBeacons and the unknown key is ignored. A successful
// read never rewrites the file, so its text stays exactly as written.
TEST(BeaconConfigFile, ValidFileIsReadAndLeftAlone) {
  testing_support::TempDir dir;
  OsFileSystem fs;
  auto path = dir.WriteFile("beacon_info.json", R"({"permanentlongbeacons":true,"Unknown":1})");
  BeaconConfigFile file(fs, path.string());
  BeaconConfig want;
  want.PermanentLongBeacons = true;
  EXPECT_EQ(file.Fetch(), want);
  EXPECT_EQ(dir.ReadFile("beacon_info.json"), R"({"permanentlongbeacons":true,"Unknown":1})");
}

// A single member of the wrong type rejects the whole file. The valid PermanentLongBeacons=true is
// therefore lost along with it, and the whole file is replaced by the defaults.
TEST(BeaconConfigFile, WrongTypeMeansAllDefaultsWrittenOverTheFile) {
  testing_support::TempDir dir;
  OsFileSystem fs;
  auto path = dir.WriteFile("beacon_info.json",
                            R"({"PermanentLongBeacons":true,"BeaconJitterSeconds":"10"})");
  BeaconConfigFile file(fs, path.string());
  EXPECT_EQ(file.Fetch(), BeaconConfig{});
  EXPECT_EQ(dir.ReadFile("beacon_info.json"), kDefaultsFile);
}

// The parent directory does not exist, so both the read and the write fail. Fetch still returns
// the defaults and logs only the write failure.
TEST(BeaconConfigFile, UnwritableFileStillGivesTheDefaults) {
  testing_support::TempDir dir;
  testing_support::LogCapture logs;
  OsFileSystem fs;
  BeaconConfigFile file(fs, (dir.path() / "missing" / "beacon_info.json").string());
  EXPECT_EQ(file.Fetch(), BeaconConfig{});
  EXPECT_TRUE(logs.Contains("Failed to write beacon config file "));
}

// This covers blank text, non-JSON, JSON that is not an object, and members of the wrong kind: 1
// is not a bool, and neither 1.5 nor true is an int. Only "null" among the non-objects is
// accepted, and it yields the defaults.
TEST(NewBeaconConfigWithConstraints, RefusesWhatIsNotSettings) {
  for (const char* text :
       {"", "  ", "nope", "[]", "7", R"({"DebugEnabled":1})", R"({"CCSBeaconIntervalMinutes":1.5})",
        R"({"IntervalBetweenShortBeaconsSeconds":true})"}) {
    EXPECT_FALSE(NewBeaconConfigWithConstraints(text).ok()) << text;
  }
  auto nullDoc = NewBeaconConfigWithConstraints("null");
  ASSERT_TRUE(nullDoc.ok());
  EXPECT_EQ(*nullDoc, BeaconConfig{});
}

// Each case traces the clamping chain. For example, -5 minutes is raised to 0, which then makes
// the ceiling 0 and cuts the default 90-second interval to 0, giving two log lines in that order.
// The last case sits exactly on every bound and must log nothing.
TEST(NewBeaconConfigWithConstraints, AppliesBoundsAndLogsEachCorrection) {
  struct Case {
    const char* text;
    int64_t ccs, interval, jitter;
    std::vector<std::string> logs;
  } cases[] = {
      {R"({"CCSBeaconIntervalMinutes":1})",
       1,
       60,
       30,
       {"IntervalBetweenShortBeaconsSeconds=90 exceeds CCSBeaconIntervalMinutes=1. Setting "
        "IntervalBetweenShortBeaconsSeconds to 60."}},
      {R"({"CCSBeaconIntervalMinutes":0})",
       0,
       0,
       30,
       {"IntervalBetweenShortBeaconsSeconds=90 exceeds CCSBeaconIntervalMinutes=0. Setting "
        "IntervalBetweenShortBeaconsSeconds to 0."}},
      {R"({"CCSBeaconIntervalMinutes":2000,"IntervalBetweenShortBeaconsSeconds":100000})",
       1440,
       86400,
       30,
       {"CCSBeaconIntervalMinutes=2000 exceeds maxCCSBeaconIntervalMinutes=1440. Setting "
        "CCSBeaconIntervalMinutes to 1440.",
        "IntervalBetweenShortBeaconsSeconds=100000 exceeds CCSBeaconIntervalMinutes=1440. Setting "
        "IntervalBetweenShortBeaconsSeconds to 86400."}},
      {R"({"CCSBeaconIntervalMinutes":-5})",
       0,
       0,
       30,
       {"CCSBeaconIntervalMinutes=-5 is less than minCCSBeaconIntervalMinutes=0. Setting "
        "CCSBeaconIntervalMinutes to 0.",
        "IntervalBetweenShortBeaconsSeconds=90 exceeds CCSBeaconIntervalMinutes=0. Setting "
        "IntervalBetweenShortBeaconsSeconds to 0."}},
      {R"({"IntervalBetweenShortBeaconsSeconds":-1})",
       3,
       0,
       30,
       {"IntervalBetweenShortBeaconsSeconds=-1 is less than "
        "minIntervalBetweenShortBeaconsSeconds=0. Setting IntervalBetweenShortBeaconsSeconds to "
        "0."}},
      {R"({"BeaconJitterSeconds":61})",
       3,
       90,
       60,
       {"BeaconJitterSeconds=61 exceeds maxBeaconJitterSeconds=60. Setting BeaconJitterSeconds to "
        "60."}},
      {R"({"BeaconJitterSeconds":-1})",
       3,
       90,
       0,
       {"BeaconJitterSeconds=-1 is less than minBeaconJitterSeconds=0. Setting "
        "BeaconJitterSeconds to 0."}},
      {R"({"CCSBeaconIntervalMinutes":1440,"IntervalBetweenShortBeaconsSeconds":86400,
           "BeaconJitterSeconds":60})",
       1440,
       86400,
       60,
       {}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case means only that case's log lines are compared.
    testing_support::LogCapture logs;
    auto config = NewBeaconConfigWithConstraints(c.text);
    ASSERT_TRUE(config.ok()) << c.text;
    EXPECT_EQ(config->CCSBeaconIntervalMinutes, c.ccs) << c.text;
    EXPECT_EQ(config->IntervalBetweenShortBeaconsSeconds, c.interval) << c.text;
    EXPECT_EQ(config->BeaconJitterSeconds, c.jitter) << c.text;
    EXPECT_EQ(logs.Messages(), c.logs) << c.text;
  }
}

// This pins the key order and compact form that the defaults file depends on.
TEST(BeaconConfigToJson, WritesKeysInFieldOrder) {
  EXPECT_EQ(BeaconConfigToJson(BeaconConfig{}) + "\n", kDefaultsFile);
}

}  // namespace
}  // namespace brantle::beacon
