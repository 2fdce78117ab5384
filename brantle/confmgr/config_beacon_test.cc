/*
 * Tests ConfigBeacon against a fake platform and a file-backed store in a temporary directory. The
 * tests cover which configurations are reported and written, what reaches the completion callback,
 * and when checks run, are skipped or are rescheduled as the wall clock moves, including when it
 * is set back. A final test drives ConfigurationManager through the beacon-loop interface,
 * checking its table-file logging and that the schedule returned by the callback governs the next
 * check.
 */
#include "brantle/confmgr/config_beacon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "brantle/confmgr/config_file_store.h"
#include "brantle/confmgr/config_test_support.h"
#include "brantle/confmgr/configuration_manager.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace brantle::confmgr {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

constexpr char kTable[] = "components/brantle/common/confmgr.json";
// Stands for a missing or unreadable file's hash in the entries the fake platform records.
const std::string kZeros(64, '0');
// SHA-256 of "old".
const std::string kOldHash = "cba06b5736faf67e54b07b561eae94395e774c517a7d910a54369e1263ccfbd4";

// Each test gets a 10-minute interval and a 660s expiry, so a check at T is next due at T+10min
// and is skipped after T+21min; completions_ records the component names of every callback.
class ConfigBeaconTest : public ::testing::Test {
 protected:
  ConfigBeaconTest() {
    beacon_.ClientID = "0123456789abcdef0123456789abcdef";
    beacon_.IngressSDK = &platform_;
    beacon_.BeaconIntervalMinutes = 10;
    beacon_.ExpireTimeDuration = 660s;
    beacon_.OnBeaconComplete = [this](const std::map<std::string, ComponentConfigInfo>& configs) {
      std::vector<std::string> names;
      for (const auto& [name, info] : configs) names.push_back(name);
      completions_.push_back(names);
    };
  }

  // Each Send reads a fresh store from the files, sharing cache_ across calls, so files a test
  // writes between calls are seen.
  StoreFromFile Store() {
    return NewConfigStoreFromFile((dir_.path() / kTable).string(), writer_.writer, cache_);
  }
  void Send(Clock::time_point t) { beacon_.Send(*Store().store, t); }

  testing_support::TempDir dir_;
  testing_support::LogCapture logs_;
  common::fs::RealAtomicWriter writer_;
  ConfigCache cache_;
  testing::FakeConfigPlatform platform_;
  ConfigBeacon beacon_;
  std::vector<std::vector<std::string>> completions_;
  // A fixed instant keeps the expected scheduled times exact.
  Clock::time_point t0_ = Clock::time_point(std::chrono::seconds(1'800'000'000));
};

TEST_F(ConfigBeaconTest, AChangedFileIsWrittenAndEveryConfigurationHandedOn) {
  dir_.WriteFile("components/ostrel/common/ostrel_config.json", "old");
  std::filesystem::create_directories(dir_.path() / "components/sysmon_installer/common");
  // The answer covers ostrel, bastil and a component the store cannot place; only ostrel's file is
  // written, and the unplaceable one fails with a logged error while the rest go on.
  platform_.answer = std::vector<platformclient::ComponentConfig>{
      {"new", "ostrel"}, {"mem", "bastil"}, {"x", "unlisted"}};
  Send(t0_);
  ASSERT_EQ(platform_.checks.size(), 1u);
  // sysmon_installer has a directory but no file, and sysmon_service has neither yet is listed;
  // both are sent the zero hash.
  EXPECT_THAT(platform_.checks[0], ElementsAre("ostrel=" + kOldHash, "sysmon_installer=" + kZeros,
                                               "sysmon_service=" + kZeros));
  EXPECT_EQ(dir_.ReadFile("components/ostrel/common/ostrel_config.json"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "components/bastil"));
  EXPECT_TRUE(logs_.Contains(
      "Configuration Management: Error writing component configuration: confmgr: could not find "
      "path for component unlisted."));
  ASSERT_EQ(completions_.size(), 1u);
  // bastil gets no directory on disk, yet it appears among the names handed on.
  EXPECT_THAT(completions_[0],
              ElementsAre("bastil", "ostrel", "sysmon_installer", "sysmon_service"));
  EXPECT_TRUE(logs_.Contains(
      "Configuration Management: Checking for updates to the following components: ostrel "
      "sysmon_installer sysmon_service..."));
  EXPECT_TRUE(
      logs_.Contains("Configuration Management: Update check complete. Next check for "
                     "component configuration updates will be after " +
                     Rfc822(t0_ + 10min) + "."));
}

TEST_F(ConfigBeaconTest, AnUnreadableFileIsReportedWithTheZeroHash) {
  std::filesystem::create_directories(dir_.path() / "components/ostrel/common");
  // A directory where the file belongs makes the read fail, which is reported like a missing file.
  std::filesystem::create_directory(dir_.path() / "components/ostrel/common/ostrel_config.json");
  Send(t0_);
  ASSERT_EQ(platform_.checks.size(), 1u);
  EXPECT_THAT(platform_.checks[0], ElementsAre("ostrel=" + kZeros));
}

TEST_F(ConfigBeaconTest, PlatformErrorsStillHandConfigurationsOn) {
  std::filesystem::create_directories(dir_.path() / "components/ostrel/common");
  platform_.answer = common::Error("platform down");
  Send(t0_);
  EXPECT_TRUE(logs_.Contains(
      "Configuration Management: Error checking for updates to component configuration: "
      "platform down."));
  // A failed platform call still runs the completion callback once.
  EXPECT_EQ(completions_.size(), 1u);
}

TEST_F(ConfigBeaconTest, TheNextCheckWaitsItsInterval) {
  Send(t0_);
  // Nine minutes in is before the next check at t0+10min, so nothing is sent.
  Send(t0_ + 9min);
  EXPECT_EQ(platform_.checks.size(), 1u);
  Send(t0_ + 10min);
  EXPECT_EQ(platform_.checks.size(), 2u);
  EXPECT_EQ(completions_.size(), 2u);
}

TEST_F(ConfigBeaconTest, ALateCheckIsSkippedAndRescheduled) {
  Send(t0_);
  // One second past t0+21min is beyond the expiry, so the check is skipped and the next one is set
  // 10 minutes after this call.
  Send(t0_ + 10min + 660s + 1s);
  EXPECT_EQ(platform_.checks.size(), 1u);
  EXPECT_EQ(beacon_.nextBeaconTime(), t0_ + 10min + 660s + 1s + 10min);
  EXPECT_TRUE(
      logs_.Contains("Configuration Management: Next check for component configuration "
                     "updates will be after "));
  // Exactly at the expiry it still runs.
  Send(*beacon_.nextBeaconTime() + 660s);
  EXPECT_EQ(platform_.checks.size(), 2u);
}

TEST_F(ConfigBeaconTest, AClockSetBackDoesNotStopTheChecks) {
  Send(t0_);
  // Within one interval plus the expiry before the next check: not due.
  Send(t0_ - 10min);
  EXPECT_EQ(platform_.checks.size(), 1u);
  // Further back than that: only a clock set back explains it.
  Send(t0_ - 12min);
  // 22 minutes to the next check exceeds the 21-minute horizon, so this check runs.
  EXPECT_EQ(platform_.checks.size(), 2u);
  // The new schedule counts from the set-back time.
  EXPECT_EQ(beacon_.nextBeaconTime(), t0_ - 12min + 10min);
}

TEST_F(ConfigBeaconTest, AZeroIntervalChecksOnEveryPass) {
  beacon_.BeaconIntervalMinutes = 0;
  Send(t0_);
  // With a zero interval the next check time equals the call time, so a second call at the same
  // instant is due again.
  Send(t0_);
  EXPECT_EQ(platform_.checks.size(), 2u);
}

TEST(ConfigurationManagerTest, LogsTheTableProblemAndHandsConfigurationsToTheLoop) {
  testing_support::TempDir dir;
  testing_support::LogCapture logs;
  testing::FakeConfigPlatform platform;
  dir.WriteFile("components/ostrel/common/ostrel_config.json", "cfg");
  std::string table = (dir.path() / kTable).string();
  // The table file does not exist yet, so the manager falls back to its defaults and logs that.
  ConfigurationManager manager(
      {.ctx = {}, .sdk = platform, .clientID = "id", .confmgrFilePath = table, .writer = nullptr});
  beacon::ComponentConfigs seen;
  auto onComplete = [&seen](const beacon::ComponentConfigs& configs) {
    seen = configs;
    return beacon::CheckSchedule{30, 700s};
  };
  // The callback sees the ostrel file's content and answers with a 30-minute interval.
  manager.RunCheckIfDue(Clock::time_point(1000h), {5, 660s}, onComplete);
  EXPECT_TRUE(logs.Contains("Configuration Management: Using default configruation, as " + table +
                            " does not exist."));
  ASSERT_EQ(seen.count("ostrel"), 1u);
  EXPECT_EQ(seen["ostrel"], std::optional<std::string>("cfg"));
  // The schedule the loop answered with: the next check is 30 minutes on.
  manager.RunCheckIfDue(Clock::time_point(1000h + 29min), {30, 700s}, onComplete);
  // 29 minutes after the first check is before the 30-minute mark, so no second request is sent.
  EXPECT_EQ(platform.checks.size(), 1u);

  // A malformed table is logged as a decode error, but the check at the 30-minute mark still runs.
  dir.WriteFile(kTable, "{");
  manager.RunCheckIfDue(Clock::time_point(1000h + 30min), {30, 700s}, onComplete);
  EXPECT_TRUE(
      logs.Contains("Configuration Management: Using default configuration, as there was "
                    "an error reading config file at " +
                    table + ": confmgr: error decoding config file "));
  EXPECT_EQ(platform.checks.size(), 2u);
}

}  // namespace
}  // namespace brantle::confmgr
