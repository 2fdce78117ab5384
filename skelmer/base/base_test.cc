/*
 * Exercises the base helpers against the real system: the line logger through in-memory writers,
 * the command runner with /bin/sh children whose output, exit status, signal state and descriptors
 * are inspected, and the parsing of /proc stat records. Tests that change process-wide state put
 * it back before they end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "skelmer/base/command_runner.h"
#include "skelmer/base/logger.h"
#include "skelmer/base/proc_stat.h"

namespace skelmer {
namespace {

// Keeps every write in memory and never fails, so a test can compare the exact bytes each sink
// received.
class CollectingWriter final : public common::log::Writer {
 public:
  common::Status Write(std::string_view bytes) override {
    text.append(bytes);
    return common::Status::Ok();
  }
  std::string text;
};

// Pins the local time zone to UTC so that local-time stamps are fixed. TearDown restores the
// earlier TZ, or removes it if none was set. tzset makes the C library reread it.
class LocalTimeUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }
  std::string saved_;
};

// Both writers must get identical text, and "second", which already ends in a line end, must not
// gain another.
TEST_F(LocalTimeUtc, LineLoggerWritesPrefixLocalTimeAndOneLineEndToEveryWriter) {
  auto file = std::make_shared<CollectingWriter>();
  auto out = std::make_shared<CollectingWriter>();
  // 2024-03-05 07:08:09 UTC
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1709622489));
  LineLogger logger({file, out}, [t] { return t; });
  logger.Print("first");
  logger.Print("second\n");
  const std::string want =
      "[Bootstrap Upgrade] 2024/03/05 07:08:09 first\n"
      "[Bootstrap Upgrade] 2024/03/05 07:08:09 second\n";
  EXPECT_EQ(file->text, want);
  EXPECT_EQ(out->text, want);
}

// LANGX=1 stays because only entries starting "LANG=" or "LANGUAGE=" are dropped; the two fixed
// settings come last.
TEST(LocaleEnvironment, ReplacesEarlierLanguageSettingsAndAppendsThemLast) {
  auto env = LocaleEnvironment({"PATH=/bin", "LANG=de_DE.UTF-8", "LANGUAGE=de", "LANGX=1"});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "LANGX=1", "LANG=C", "LANGUAGE=en"}));
}

TEST(RealCommandRunner, CapturesOutputAndReportsExitStatus) {
  RealCommandRunner runner;
  auto ok = runner.Run({"/bin/sh", "-c", "echo hello"}, true);
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.output, "hello\n");
  // A nonzero exit still returns the captured output; the error text comes from the wait status.
  auto failed = runner.Run({"/bin/sh", "-c", "echo stopped; exit 3"}, true);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->message(), "exit status 3");
  EXPECT_EQ(failed.output, "stopped\n");
}

TEST(RealCommandRunner, DiscardsOutputWhenNotCaptured) {
  RealCommandRunner runner;
  // With capture off, standard output goes to /dev/null, so nothing comes back although the child
  // printed.
  auto out = runner.Run({"/bin/sh", "-c", "echo hidden"}, false);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.output, "");
}

TEST(RealCommandRunner, ChildStartsWithEnglishLocaleCleanSignalsAndOnlyThreeStreams) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // The parent blocks SIGTERM and ignores SIGPIPE first, so a clean state in the child shows a
  // reset rather than inheritance.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  RealCommandRunner runner;
  auto out = runner.Run({"/bin/sh", "-c",
                         "echo \"$LANG $LANGUAGE\"; grep -E '^Sig(Blk|Ign)' /proc/self/status; "
                         "ls /proc/self/fd | wc -l"},
                        true);
  // Restored before any assertion, so a failed check cannot leave the process with these settings.
  signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(out.error.has_value()) << out.error->message();
  // grep's own mask and dispositions: nothing blocked, nothing ignored.
  EXPECT_NE(out.output.find("C en\n"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("SigBlk:\t0000000000000000"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("SigIgn:\t0000000000000000"), std::string::npos) << out.output;
  // ls sees 0, 1, 2 and its own listing descriptor.
  EXPECT_NE(out.output.find("\n4\n"), std::string::npos) << out.output;
}

// Points this process's standard error at a pipe whose reader is gone, as when the launcher of
// the tool has ended, for the life of the object.
class BrokenStandardError {
 public:
  // The duplicate lets the destructor put the real standard error back.
  BrokenStandardError() : saved_(::dup(STDERR_FILENO)) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~BrokenStandardError() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(RealCommandRunner, ChildrenDoNotShareTheToolsStandardError) {
  RealCommandRunner runner;
  CommandOutcome out;
  {
    BrokenStandardError broken;
    // The child's standard error is its own capture file, not the broken pipe, so the shell lives
    // on to print its second line.
    out = runner.Run({"/bin/sh", "-c", "echo warning >&2; echo started"}, true);
  }
  EXPECT_FALSE(out.error.has_value()) << out.error->message();
  EXPECT_EQ(out.output, "started\n");
}

TEST(RealCommandRunner, AFailedCommandsErrorCarriesItsStandardError) {
  RealCommandRunner runner;
  // The error text joins the trimmed standard error after ": ".
  auto out =
      runner.Run({"/bin/sh", "-c", "echo 'tq_agent: unrecognized service' >&2; exit 1"}, false);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(), "exit status 1: tq_agent: unrecognized service");
}

TEST(RealCommandRunner, WritesPastTheOutputBoundFail) {
  RealCommandRunner runner;
  // `head` learns of the bound as a failed write, not just a shortened read-back.
  auto out = runner.Run(
      {"/bin/sh", "-c", "head -c 200000 /dev/zero || { echo refused >&2; exit 1; }"}, true);
  // 200000 bytes exceed kMaxOutput, so the sealed file stops at exactly that size and head's
  // failed write takes the fallback.
  EXPECT_EQ(out.output.size(), RealCommandRunner::kMaxOutput);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_NE(out.error->message().find("refused"), std::string::npos) << out.error->message();
}

TEST(RealCommandRunner, KillsACommandPastItsDeadline) {
  // A 100 ms deadline against a 30 second sleep: the child is killed.
  RealCommandRunner runner(std::chrono::milliseconds(100));
  auto out = runner.Run({"/bin/sleep", "30"}, true);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_NE(out.error->message().find("did not finish"), std::string::npos);
}

TEST(RealCommandRunner, ReportsAProgramThatCannotStart) {
  RealCommandRunner runner;
  // execve fails in the child and its errno comes back through the close-on-exec pipe.
  auto out = runner.Run({"/nonexistent/service", "x", "status"}, true);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_NE(out.error->message().find("/nonexistent/service"), std::string::npos);
}

TEST(ExitText, NamesExitStatusOrSignal) {
  // 3 << 8 is the wait status of exit 3; a bare SIGKILL is the status of a child killed by it.
  EXPECT_EQ(ExitText(3 << 8), "exit status 3");
  EXPECT_EQ(ExitText(SIGKILL), "signal: killed");
}

TEST(ParseStatText, ReadsNameStateParentAndStartTime) {
  ProcStat s;
  // After the closing parenthesis, S is field 0, 7 is field 1 and 98765 is field 19.
  ASSERT_TRUE(ParseStatText("42 (TQ_Agent) S 7 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 "
                            "98765 1000 100\n",
                            s)
                  .ok());
  EXPECT_EQ(s.imageName, "tq_agent");
  EXPECT_EQ(s.state, 'S');
  EXPECT_EQ(s.parentPid, 7);
  EXPECT_EQ(s.startTime, 98765u);
  EXPECT_FALSE(s.Ended());
}

TEST(ParseStatText, RefusesMalformedRecords) {
  // Refused in turn: no "(", no ")", a name ending at its first ")" that leaves "b)" as the state,
  // a non-numeric parent PID, too few fields.
  for (const char* text :
       {"42 tq_agent S 7", "42 (tq_agent S 7",
        "42 (a)b) S 7 1 1 0 -1 1 1 0 0 0 "
        "1 2 0 0 20 0 1 0 5 1 1",
        "42 (tq_agent) S x 42 42 0 -1 1 1 0 0 0 1 2 0 0 20 0 1 0 5 1 1", "42 (tq_agent) S 7 42"}) {
    ProcStat s;
    EXPECT_FALSE(ParseStatText(text, s).ok()) << text;
  }
}

TEST(ImageNameFor, KeepsFifteenBytesLowerCased) {
  EXPECT_EQ(ImageNameFor("tq_agent"), "tq_agent");
  EXPECT_EQ(ImageNameFor("A_Very_Long_Program_Name"), "a_very_long_pro");
}

}  // namespace
}  // namespace skelmer
