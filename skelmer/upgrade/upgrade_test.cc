/*
 * Tests the rollback stack's validation, ordering, retries and failure count. Tests the upgrade
 * sequence through a scripted upgrader and a fake clock: poll counts, hung status reads, and which
 * undo actions run for each failing step. Tests the binary-replacing hooks against real files in a
 * temporary folder: contents, modes, links, the backup and the rollback order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "skelmer/testing/recording_logger.h"
#include "skelmer/upgrade/bootstrap_upgrade.h"
#include "skelmer/upgrade/rollback_stack.h"
#include "skelmer/upgrade/service_upgrader.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace skelmer {
namespace {

using common::Error;
using common::Status;
using testing::RecordingLogger;
using testing_support::FakeClock;
using testing_support::TempDir;

// ---- rollback stack

TEST(RollbackStack, RefusesBadRegistrationsAndLeavesTheStackAsItWas) {
  RecordingLogger log;
  rollbackStack stack(log);
  auto ok = [] { return Status::Ok(); };
  struct Case {
    int attempts;
    std::string name;
    RollbackHandlerFunc fn;
    std::string want;
  };
  // The last case breaks all three rules and shows that the name is checked first.
  const std::vector<Case> cases = {
      {3, "", ok, "handler name cannot be zero length"},
      {0, "x", ok, "attempts cannot be less than or equal 0"},
      {-1, "x", ok, "attempts cannot be less than or equal 0"},
      {3, "x", nullptr, "handlerFunc cannot be nil"},
      {0, "", nullptr, "handler name cannot be zero length"},
  };
  for (const auto& c : cases) {
    auto st = stack.RegisterCallback(c.attempts, c.name, c.fn);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
  }
  // Zero handlers run after the refused registrations, so none of them was stored.
  EXPECT_EQ(stack.Rollback(), 0);
  EXPECT_TRUE(log.Contains("Running rollback mechanism - Total handlers registered 0"));
}

// Three handlers: one always succeeds, one always fails, one fails once.
TEST(RollbackStack, RunsNewestFirstRetriesAndCountsFailures) {
  RecordingLogger log;
  rollbackStack stack(log);
  std::vector<std::string> order;
  int flakyCalls = 0;
  ASSERT_TRUE(stack
                  .RegisterCallback(3, "first",
                                    [&] {
                                      order.push_back("first");
                                      return Status::Ok();
                                    })
                  .ok());
  ASSERT_TRUE(stack
                  .RegisterCallback(3, "broken",
                                    [&] {
                                      order.push_back("broken");
                                      return Status(Error("nope"));
                                    })
                  .ok());
  ASSERT_TRUE(stack
                  .RegisterCallback(3, "flaky",
                                    [&] {
                                      order.push_back("flaky");
                                      // flakyCalls is 1 after the first call, which errs, and 2
                                      // after the second, which succeeds, so flaky runs twice.
                                      return ++flakyCalls < 2 ? Status(Error("later"))
                                                              : Status::Ok();
                                    })
                  .ok());
  EXPECT_TRUE(log.Contains("Registered callback handler 'first' to position 1"));
  EXPECT_TRUE(log.Contains("Registered callback handler 'flaky' to position 3"));

  // Only broken uses all three attempts without success, giving one failure; flaky's retry that
  // succeeds does not count.
  EXPECT_EQ(stack.Rollback(), 1);
  // Newest first: flaky fails then succeeds, broken runs three times, first runs once.
  EXPECT_EQ(order,
            (std::vector<std::string>{"flaky", "flaky", "broken", "broken", "broken", "first"}));
  EXPECT_TRUE(log.Contains("Running rollback mechanism - Total handlers registered 3"));
  // Numbers count down from the size, matching the registration positions.
  EXPECT_TRUE(log.Contains("Calling rollback handler number 3 - flaky\n"));
  EXPECT_TRUE(log.Contains("Rollback handler 'flaky' attempt 1 failed - later"));
  EXPECT_TRUE(log.Contains("RollbackFunc 3 - flaky successful\n"));
  EXPECT_EQ(log.Count("Rollback handler 'broken' attempt"), 3);
  EXPECT_TRUE(log.Contains("Rollback handler 'broken' attempt 3 failed - nope"));
  EXPECT_FALSE(log.Contains("RollbackFunc 2 - broken successful"));
  EXPECT_TRUE(log.Contains("RollbackFunc 1 - first successful\n"));
  // Emptied: a second rollback runs nothing.
  order.clear();
  EXPECT_EQ(stack.Rollback(), 0);
  EXPECT_TRUE(order.empty());
}

// ---- the upgrade sequence

// A service upgrader whose answers are scripted; its hooks register handlers that record when
// they run.
class ScriptedUpgrader final : public ServiceUpgrader {
 public:
  void Cleanup() override {}
  Status LingerCheck(int, int) override { return Status::Ok(); }
  Status ServiceControlCommand(ServiceState state) override {
    commands.push_back(state);
    return Status::Ok();
  }
  // Answers from the front of the queue and keeps the last answer forever. An empty queue and
  // ServiceStateUnknown both become errors.
  common::Result<ServiceState> ServiceStatus() override {
    ++statusQueries;
    // Runs before the answer, so a test can move the clock on each status query.
    if (onStatus) onStatus();
    if (statuses.empty()) return Error("no status left");
    auto s = statuses.front();
    if (statuses.size() > 1) statuses.pop_front();
    if (s == ServiceStateUnknown) return Error("output does not contain any known status strings");
    return s;
  }
  Status PreStopFunc(RollbackStack& s) override { return hook("PreStopFunc", "preStop", s); }
  Status PostStopFunc(RollbackStack& s) override { return hook("PostStopFunc", "postStop", s); }
  Status PreStartFunc(RollbackStack& s) override { return hook("PreStartFunc", "", s); }
  Status PostStartFunc(RollbackStack& s) override { return hook("PostStartFunc", "postStart", s); }

  std::deque<ServiceState> statuses;
  std::string failIn;  // name of the hook that fails
  std::vector<ServiceState> commands;
  std::vector<std::string> undone;
  int statusQueries = 0;
  std::function<void()> onStatus;

 private:
  Status hook(const std::string& name, const std::string& handler, RollbackStack& s) {
    // The handler is registered before the hook decides to fail, so a failing hook's own undo
    // action also runs. An empty handler name registers nothing.
    if (!handler.empty()) {
      (void)s.RegisterCallback(3, handler, [this, handler] {
        undone.push_back(handler);
        return Status::Ok();
      });
    }
    // failIn holds a hook name such as "PostStopFunc"; only the hook with that name fails.
    if (failIn == name) return Error("hook broke");
    return Status::Ok();
  }
};

class SequenceTest : public ::testing::Test {
 protected:
  // With 45 stop attempts, the stop wait polls at most 44 times.
  Status run() { return RunServiceUpgrader(log_, up_, 45, clock_); }
  RecordingLogger log_;
  FakeClock clock_;
  ScriptedUpgrader up_;
};

TEST_F(SequenceTest, AnUnknownServiceFailsWithoutRollback) {
  // The initial status is an error, so the run ends before any hook, command or rollback.
  up_.statuses = {ServiceStateUnknown};
  auto st = run();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "service does not exist");
  EXPECT_TRUE(log_.Contains("Rollback trigger state: false"));
  EXPECT_FALSE(log_.Contains("Running rollback mechanism"));
  EXPECT_TRUE(up_.commands.empty());
}

TEST_F(SequenceTest, ASuccessfulUpgradeStopsWaitsOnceStartsAndRollsNothingBack) {
  // initial, SetServiceState twice, the first poll, SetServiceState twice.
  up_.statuses = {ServiceStateStarted, ServiceStateStarted, ServiceStateStarted,
                  ServiceStateStopped, ServiceStateStopped, ServiceStateStopped};
  // The first poll already reads stopped, so exactly one one-second sleep happens.
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(up_.commands, (std::vector<ServiceState>{ServiceStateStopped, ServiceStateStarted}));
  EXPECT_EQ(clock_.Sleeps().size(), 1u);
  EXPECT_TRUE(log_.Contains("Service in stopped state attempt 1/45"));
  EXPECT_TRUE(log_.Contains("Rollback trigger state: false"));
  EXPECT_TRUE(up_.undone.empty());
}

TEST_F(SequenceTest, UnreadableStatusesKeepThePollGoing) {
  // After the three leading reads, the polls see unknown, unknown, started, stopped: four sleeps,
  // two unknown-state lines, and success on attempt 4.
  up_.statuses = {ServiceStateStarted, ServiceStateStarted, ServiceStateStarted,
                  ServiceStateUnknown, ServiceStateUnknown, ServiceStateStarted,
                  ServiceStateStopped};
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(clock_.Sleeps().size(), 4u);
  EXPECT_EQ(log_.Count("Service in unknown state attempt"), 2);
  EXPECT_TRUE(log_.Contains("Service still in started state attempt 3/45"));
  EXPECT_TRUE(log_.Contains("Service in stopped state attempt 4/45"));
}

TEST_F(SequenceTest, AServiceThatNeverStopsIsPolled44TimesThenStartedAgain) {
  // Started repeats forever, so all 44 polls see it and the wait fails. Only the pre stop hook has
  // run, so only its undo action runs.
  up_.statuses = {ServiceStateStarted};
  auto st = run();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to stop the service after 45 attempts");
  EXPECT_EQ(clock_.Sleeps().size(), 44u);
  EXPECT_TRUE(log_.Contains("Service still in started state attempt 44/45"));
  EXPECT_TRUE(log_.Contains("Rollback trigger state: true"));
  EXPECT_TRUE(log_.Contains("Running rollback mechanism - Total handlers registered 1"));
  EXPECT_EQ(up_.undone, (std::vector<std::string>{"preStop"}));
  EXPECT_TRUE(log_.Contains("Rollback completed - Total failures 0"));
}

// A status command that hangs until its 120 s deadline on every poll.
constexpr auto kHungStatus = std::chrono::seconds(120);

TEST_F(SequenceTest, AHangingStatusCommandCannotStretchTheStopWait) {
  up_.statuses = {ServiceStateStarted};
  const auto start = clock_.SteadyNow();
  int queries = 0;
  // The initial read and the two while setting the stop answer at once. Every later read adds 120
  // s, past the wait's limit.
  up_.onStatus = [&] {
    if (++queries > 3) clock_.Advance(kHungStatus);  // the three before the wait answer at once
  };
  auto st = run();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to stop the service after 45 attempts");
  // One sleep: the deadline had passed by the next loop check.
  EXPECT_EQ(clock_.Sleeps().size(), 1u);
  // Within the wait's limit (88 s) and one command's deadline, not 44 of them.
  EXPECT_LE(clock_.SteadyNow() - start, std::chrono::seconds(88) + kHungStatus);
}

TEST_F(SequenceTest, HookFailuresNameTheHookAndUndoWhatWasRegistered) {
  struct Case {
    std::string hook;
    std::vector<std::string> undone;
  };
  // Each row lists undo actions newest first. PreStartFunc registers nothing, so its row matches
  // PostStopFunc's.
  const std::vector<Case> cases = {
      {"PreStopFunc", {"preStop"}},
      {"PostStopFunc", {"postStop", "preStop"}},
      {"PreStartFunc", {"postStop", "preStop"}},
      {"PostStartFunc", {"postStart", "postStop", "preStop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hook);
    // A fresh logger, clock and upgrader for each case, so no queue, log or handler carries over.
    RecordingLogger log;
    FakeClock clock;
    ScriptedUpgrader up;
    up.failIn = c.hook;
    // Started three times, then stopped repeating, so every step before the named hook succeeds.
    up.statuses = {ServiceStateStarted, ServiceStateStarted, ServiceStateStarted,
                   ServiceStateStopped};
    auto st = RunServiceUpgrader(log, up, 45, clock);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "callback " + c.hook + " error - hook broke");
    EXPECT_EQ(up.undone, c.undone);
    EXPECT_TRUE(log.Contains("Rollback trigger state: true"));
  }
}

TEST_F(SequenceTest, AStopThatCannotBeSentIsAStopError) {
  // Known at first, then unreadable when SetServiceState asks.
  up_.statuses = {ServiceStateStarted, ServiceStateUnknown};
  // The unreadable status makes setting the stop fail. The error carries the stop identity, not
  // the start one, and the pre stop undo runs.
  auto st = run();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to stop service - service is not installed");
  EXPECT_TRUE(st.error().Is(kServiceStopError));
  EXPECT_FALSE(st.error().Is(kServiceStartError));
  EXPECT_EQ(up_.undone, (std::vector<std::string>{"preStop"}));
}

// ---- the tool's hooks

class FakeController final : public ServiceController {
 public:
  void Cleanup() override {}
  // Records the arguments the hook passes and returns the scripted result; the default result lets
  // a run succeed.
  Status LingerCheck(int startup, int linger) override {
    lingerArgs = {startup, linger};
    return lingerResult;
  }
  Status ServiceControlCommand(ServiceState s) override {
    commands.push_back(s);
    state = s;
    return Status::Ok();
  }
  // Reports the last commanded state, so every stop or start takes effect at once.
  common::Result<ServiceState> ServiceStatus() override { return state; }

  ServiceState state = ServiceStateStarted;
  Status lingerResult;
  std::pair<int, int> lingerArgs;
  std::vector<ServiceState> commands;
};

class FakeHunter final : public ProcessHunter {
 public:
  // Counts calls so tests can check that the post stop hook kills exactly once.
  Status KillProcessSnapshot() override {
    ++kills;
    return Status::Ok();
  }
  common::Result<int> RunProcessSnapshot(int, const std::vector<std::string>&) override {
    return 0;
  }
  int kills = 0;
};

class BootstrapUpgradeTest : public ::testing::Test {
 protected:
  // The target gets mode 0755 so a restored original can be told apart from the new binary's 0700.
  BootstrapUpgradeTest() {
    source_ = dir_.WriteFile("base/components/bootstrap/r1/bootstrap", "new binary").string();
    target_ = dir_.WriteFile("base/tq_agent", "old binary").string();
    ::chmod(target_.c_str(), 0755);
  }
  // Built fresh on each call, over the fixture's fakes and the real OsFuncs.
  BootstrapUpgrade upgrade() {
    return BootstrapUpgrade(controller_, log_, hunter_, os_, clock_, {source_, target_});
  }

  TempDir dir_;
  std::string source_, target_;
  RecordingLogger log_;
  FakeClock clock_;
  FakeController controller_;
  FakeHunter hunter_;
  RealOsFuncs os_;
};

TEST_F(BootstrapUpgradeTest, ASuccessfulRunReplacesTheBinaryAndKeepsTheBackup) {
  auto up = upgrade();
  controller_.state = ServiceStateStarted;
  ASSERT_TRUE(RunServiceUpgrader(log_, up, 45, clock_).ok());
  EXPECT_EQ(hunter_.kills, 1);
  EXPECT_EQ(dir_.ReadFile("base/tq_agent"), "new binary");
  EXPECT_EQ(dir_.ReadFile("base/tq_agent.bak"), "old binary");
  struct stat st;
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The hook passes its fixed 30 startup attempts and 60 linger checks.
  EXPECT_EQ(controller_.lingerArgs, std::make_pair(30, 60));
  EXPECT_EQ(controller_.commands,
            (std::vector<ServiceState>{ServiceStateStopped, ServiceStateStarted}));
  for (const char* line : {"Calling pre stop handler", "Calling post stop handler",
                           "Killing any lingering processes found from our snapshot",
                           "Calling pre start handler - not implemented",
                           "Calling post start handler", "Rollback trigger state: false"}) {
    EXPECT_TRUE(log_.Contains(line)) << line;
  }
}

// The hooks registered three undo actions, and a failed linger check runs them newest first: stop,
// restore the binary, start. The folder must then hold only tq_agent, its backup and the
// components folder, three entries.
TEST_F(BootstrapUpgradeTest, AFailedLingerCheckStopsRestoresAndStartsInThatOrder) {
  auto up = upgrade();
  controller_.lingerResult =
      Error("failed linger check 3/60 - process restarted. PID changed from 1 to 2");
  auto st = RunServiceUpgrader(log_, up, 45, clock_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "callback PostStartFunc error - failed linger check 3/60 - process restarted. PID "
            "changed from 1 to 2");
  EXPECT_EQ(dir_.ReadFile("base/tq_agent"), "old binary");
  EXPECT_EQ(dir_.ReadFile("base/tq_agent.bak"), "old binary");
  struct stat s;
  ASSERT_EQ(::stat(target_.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0755u);  // the backup's mode, which is the original's
  // Two commands come from the sequence and two from the undo actions.
  EXPECT_EQ(controller_.commands,
            (std::vector<ServiceState>{ServiceStateStopped, ServiceStateStarted,
                                       ServiceStateStopped, ServiceStateStarted}));
  // Log positions prove the run order: handler 3 before 2 before 1.
  const int third =
      log_.IndexOf("Calling rollback handler number 3 - restartServiceStopStateHandler");
  const int second =
      log_.IndexOf("Calling rollback handler number 2 - postStopRestoreServiceBinary");
  const int first = log_.IndexOf("Calling rollback handler number 1 - preStopRestoreServiceStart");
  ASSERT_GE(third, 0);
  EXPECT_LT(third, second);
  EXPECT_LT(second, first);
  EXPECT_TRUE(log_.Contains("Service successfully put back in stopped state"));
  EXPECT_TRUE(log_.Contains("Attempting to restore service binary from backup"));
  EXPECT_TRUE(log_.Contains("Service successfully put back in started state"));
  EXPECT_TRUE(log_.Contains("Rollback completed - Total failures 0"));
  // No temporary file is left beside the binary.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path() / "base"),
                          std::filesystem::directory_iterator{}),
            3);
}

TEST_F(BootstrapUpgradeTest, TheBackupReplacesALinkInsteadOfWritingThroughIt) {
  const std::string elsewhere = dir_.WriteFile("elsewhere", "precious").string();
  // A link is planted under the backup's name, pointing at another file.
  std::filesystem::create_symlink(elsewhere, target_ + ".bak");
  auto up = upgrade();
  ASSERT_TRUE(RunServiceUpgrader(log_, up, 45, clock_).ok());
  // The file the link pointed at keeps its content, and a regular file now stands under the
  // backup's name.
  EXPECT_EQ(dir_.ReadFile("elsewhere"), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(target_ + ".bak"));
  EXPECT_EQ(dir_.ReadFile("base/tq_agent.bak"), "old binary");
  struct stat st;
  ASSERT_EQ(::stat((target_ + ".bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // the installed binary's mode
}

TEST_F(BootstrapUpgradeTest, AFailedBackupKeepsThePreviousOne) {
  // A previous backup exists, and the failing copy must leave it as it was.
  dir_.WriteFile("base/tq_agent.bak", "older binary");
  // The file system fills up while the backup is written.
  class FullDiskOnce final : public OsFuncs {
   public:
    common::Result<std::unique_ptr<FileFuncs>> CreateTemp(const std::string& dir,
                                                          const std::string& pattern) override {
      // Only the first CreateTemp fails, which is the backup's copy; everything else uses the real
      // file system.
      if (!failed_) {
        failed_ = true;
        return Error("write: no space left on device");
      }
      return real_.CreateTemp(dir, pattern);
    }
    common::Result<std::unique_ptr<FileFuncs>> Open(const std::string& p) override {
      return real_.Open(p);
    }
    Status Remove(const std::string& p) override { return real_.Remove(p); }
    Status Rename(const std::string& f, const std::string& t) override {
      return real_.Rename(f, t);
    }
    Status SyncFolder(const std::string& d) override { return real_.SyncFolder(d); }

   private:
    RealOsFuncs real_;
    bool failed_ = false;
  } fullOnce;
  BootstrapUpgrade up(controller_, log_, hunter_, fullOnce, clock_, {source_, target_});
  auto st = RunServiceUpgrader(log_, up, 45, clock_);
  ASSERT_FALSE(st.ok());
  // The failure comes before the restore handler is registered, so only the pre stop undo runs and
  // restarts the service.
  EXPECT_EQ(st.error().message(), "callback PostStopFunc error - write: no space left on device");
  EXPECT_EQ(dir_.ReadFile("base/tq_agent.bak"), "older binary");
  EXPECT_EQ(dir_.ReadFile("base/tq_agent"), "old binary");
  EXPECT_EQ(controller_.state, ServiceStateStarted);
}

TEST_F(BootstrapUpgradeTest, AMissingSourceRestoresAndStartsAgain) {
  // Without a source, the backup and the restore registration succeed, then installing the new
  // binary fails on open.
  std::filesystem::remove(source_);
  auto up = upgrade();
  auto st = RunServiceUpgrader(log_, up, 45, clock_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("callback PostStopFunc error - open "));
  EXPECT_EQ(dir_.ReadFile("base/tq_agent"), "old binary");
  EXPECT_EQ(controller_.state, ServiceStateStarted);
  // Two handlers, the pre stop restart and the binary restore; the post start hook never ran.
  EXPECT_TRUE(log_.Contains("Running rollback mechanism - Total handlers registered 2"));
}

TEST_F(BootstrapUpgradeTest, CheckServicePollsUntilTheWantedStateOrGivesUp) {
  class StuckController final : public ServiceController {
   public:
    void Cleanup() override {}
    Status LingerCheck(int, int) override { return Status::Ok(); }
    // Every command is refused and the status stays started, so the log shows states as integers:
    // wanted 2, seen 1.
    Status ServiceControlCommand(ServiceState) override { return Error("refused"); }
    common::Result<ServiceState> ServiceStatus() override { return ServiceStateStarted; }
  } stuck;
  BootstrapUpgrade up(stuck, log_, hunter_, os_, clock_, {source_, target_});
  // checkService is called directly, without the sequence around it.
  auto st = up.checkService(ServiceStateStopped, 45);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unable to get service into desired state 2 after 45 attempts");
  // 44 sleeps and 44 mismatch lines for 45 attempts.
  EXPECT_EQ(clock_.Sleeps().size(), 44u);
  EXPECT_TRUE(log_.Contains("Failed to set the service command state to 2 on failure refused"));
  EXPECT_TRUE(log_.Contains("Waiting 45(s) for service to reach desired state 2"));
  EXPECT_EQ(log_.Count("Service not in desired state 2 - 1"), 44);
}

TEST_F(BootstrapUpgradeTest, CheckServiceEndsByItsOverallLimit) {
  class HungController final : public ServiceController {
   public:
    explicit HungController(FakeClock& clock) : clock_(clock) {}
    void Cleanup() override {}
    Status LingerCheck(int, int) override { return Status::Ok(); }
    Status ServiceControlCommand(ServiceState) override { return Status::Ok(); }
    // Each status read takes 120 s of clock time and fails, so the deadline passes after the first
    // poll.
    common::Result<ServiceState> ServiceStatus() override {
      clock_.Advance(kHungStatus);
      return Error("signal: killed");
    }

   private:
    FakeClock& clock_;
  } hung(clock_);
  BootstrapUpgrade up(hung, log_, hunter_, os_, clock_, {source_, target_});
  auto st = up.checkService(ServiceStateStarted, 45);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unable to get service into desired state 1 after 45 attempts");
  // One sleep, not 44: the clock limit ended the loop.
  EXPECT_EQ(clock_.Sleeps().size(), 1u);
}

}  // namespace
}  // namespace skelmer
