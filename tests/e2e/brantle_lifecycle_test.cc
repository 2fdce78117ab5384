/*
 * End-to-end tests of brantle's process life when it runs alone on the host. They cover the pid
 * lock file it writes with mode 0644 and removes on stop, the clearing of old scratch space, the
 * exact config it writes, and the format of its log lines. They also cover the clean exit on
 * SIGTERM and SIGINT, the status-1 exit of a second instance, the takeover of a stale lock, and
 * the case-sensitive console logging switch. Each test waits for "Listening to Composite Queues"
 * before acting.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/child_process.h"
#include "testing/disposable_host.h"
#include "tests/e2e/platform_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFileOrEmpty;
using testing_support::WaitUntil;

// The lock file has an absolute path outside the throw-away layout, so the tests read, stat and
// plant it directly.
constexpr const char* kLockFile = "/var/run/com.orvane.pelorin.pid";
// The random start delay is at most 29 s; a stop is served once it has passed.
constexpr auto kStopLimit = std::chrono::seconds(45);

// The broker alone on the host: no simulator, no hollis.
using BrantleLifecycle = e2e::PlatformTest;

TEST_F(BrantleLifecycle, StartsInItsLayoutAndStopsOnSigterm) {
  // Scratch space from an earlier run is cleared at start.
  fs::create_directories(common_ / "temp/old");
  std::ofstream(common_ / "temp/old/leftover") << "x";

  auto brantle = StartBrantle();
  ASSERT_TRUE(WaitUntil([&] { return LogHas("Listening to Composite Queues"); }))
      << Log() << brantle->Stderr();

  // The lock file holds exactly the decimal pid, with no newline or padding.
  EXPECT_EQ(ReadFileOrEmpty(kLockFile), std::to_string(brantle->pid()));
  struct stat st {};
  ASSERT_EQ(::stat(kLockFile, &st), 0);
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(common_ / "temp/old"));
  EXPECT_EQ(ReadFileOrEmpty(common_ / "brantle_config.json"),
            "{\n\t\"IncomingCRPQueueSizeLimit\": \"10\",\n\t\"osquery\": {\n"
            "\t\t\"disable_events\": \"false\",\n\t\t\"logger_min_status\": \"1\"\n\t}\n}");
  EXPECT_TRUE(LogHas("brantle Run started.\n"));
  EXPECT_TRUE(LogHas("Error registering Hollis Client: "));  // no hollis on this host

  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(kStopLimit), 0) << Log();
  EXPECT_FALSE(fs::exists(kLockFile));
  EXPECT_TRUE(LogHas("Got shutdown signal - terminated\n"));
  EXPECT_TRUE(LogHas("====== brantle Shutdown ======\n"));

  // Every line carries the prefix and the UTC time with microseconds.
  const RE2 line(R"(MAIN_1\.9\.1\.1_\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} .*)");
  // The log is split on newlines and each line is matched on its own.
  std::istringstream lines(Log());
  int count = 0;
  for (std::string l; std::getline(lines, l);) {
    // rfind(prefix, 0) acts as a starts-with test. Lines that do not start with MAIN_ are skipped
    // and are not counted.
    if (l.rfind("MAIN_", 0) != 0) continue;  // continuation of a multi-line message
    EXPECT_TRUE(RE2::FullMatch(l, line)) << l;
    ++count;
  }
  // Requiring more than 3 matches proves the loop really checked lines, not just an empty or
  // unprefixed log.
  EXPECT_GT(count, 3);
}

TEST_F(BrantleLifecycle, SigintStopsTheSameWay) {
  auto brantle = StartBrantle();
  ASSERT_TRUE(WaitUntil([&] { return LogHas("Listening to Composite Queues"); })) << Log();
  brantle->Signal(SIGINT);
  EXPECT_EQ(brantle->Wait(kStopLimit), 0) << Log();
  EXPECT_TRUE(LogHas("Got shutdown signal - interrupt\n"));
  EXPECT_FALSE(fs::exists(kLockFile));
}

TEST_F(BrantleLifecycle, SecondInstanceEndsWithStatusOne) {
  auto first = StartBrantle();
  ASSERT_TRUE(WaitUntil([&] { return LogHas("Listening to Composite Queues"); })) << Log();

  auto second = StartBrantle();
  // No limit is passed to Wait, so the second instance has to exit by itself.
  EXPECT_EQ(second->Wait(), 1);
  const std::string want =
      "brantle run stopped - unable to create register single app instance - found previous "
      "process running\n";
  const std::string err = second->Stderr();
  // This is an ends-with test: earlier stderr output is allowed, but the last bytes must be
  // exactly want.
  EXPECT_TRUE(err.size() >= want.size() &&
              err.compare(err.size() - want.size(), want.size(), want) == 0)
      << err;
  EXPECT_TRUE(first->Running());
  EXPECT_EQ(ReadFileOrEmpty(kLockFile), std::to_string(first->pid()));

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(kStopLimit), 0);
}

TEST_F(BrantleLifecycle, StaleLockIsTakenOver) {
  // The lock holds a well-formed pid with surrounding whitespace. brantle must still replace it
  // with its own pid.
  std::ofstream(kLockFile) << " 999999\n";  // beyond pid_max: no such process
  auto brantle = StartBrantle();
  ASSERT_TRUE(WaitUntil([&] { return LogHas("Listening to Composite Queues"); })) << Log();
  EXPECT_EQ(ReadFileOrEmpty(kLockFile), std::to_string(brantle->pid()));
  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(kStopLimit), 0);
}

TEST_F(BrantleLifecycle, ConsoleSwitchIsExact) {
  // Only the exact value "CONSOLE" moves logging to stderr, leaving the log file without "Run
  // started". The lowercase run below logs to the file again, which shows the comparison is
  // case-sensitive.
  auto console = StartBrantle({{"BRX_LOGGING_OUTPUT_PIPE", "CONSOLE"}});
  ASSERT_TRUE(WaitUntil([&] {
    return console->Stderr().find("Listening to Composite Queues") != std::string::npos;
  })) << console->Stderr();
  EXPECT_EQ(Log().find("Run started"), std::string::npos);
  console->Signal(SIGTERM);
  EXPECT_EQ(console->Wait(kStopLimit), 0);

  auto lower = StartBrantle({{"BRX_LOGGING_OUTPUT_PIPE", "console"}});
  ASSERT_TRUE(WaitUntil([&] { return LogHas("Listening to Composite Queues"); })) << Log();
  EXPECT_EQ(lower->Stderr().find("Run started"), std::string::npos);
  lower->Signal(SIGTERM);
  EXPECT_EQ(lower->Wait(kStopLimit), 0);
}

}  // namespace
