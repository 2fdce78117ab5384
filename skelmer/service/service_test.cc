/*
 * Tests the service layer through fakes: status-text parsing for each init kind, init-system
 * detection over a temporary root, lock-file checks against a fake process table, and the
 * controller's status, control and linger logic. FakeCommandRunner records each argv in calls and
 * answers with the outcomes a test sets. FakeClock records sleeps and runs a hook on each one,
 * which lets a test rewrite the lock file mid-wait. Each TEST_F gets a new fixture instance, so
 * its temp folders start over.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "skelmer/service/cgroup_check.h"
#include "skelmer/service/init_detection.h"
#include "skelmer/service/linux_service.h"
#include "skelmer/service/lock_file.h"
#include "skelmer/service/status_text.h"
#include "skelmer/testing/fake_proc.h"
#include "skelmer/testing/fakes.h"
#include "skelmer/testing/recording_logger.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace skelmer {
namespace {

using testing::FakeCommandRunner;
using testing::FakeProc;
using testing::FakeSignaller;
using testing::RecordingLogger;
using testing_support::FakeClock;
using testing_support::TempDir;

// ParseServiceStatus only ever returns started, stopped or an error, so the unknown state is free
// to mark the cases that must fail.
struct StatusCase {
  ServiceKind kind;
  std::string output;
  ServiceState want;  // ServiceStateUnknown: an error
};

// Matching is by substring after lower-casing. The chkconfig text "tq_agent is not running" holds
// neither "is running" nor "is stopped" and fails, while the same text under lsb hits "not
// running" and reads stopped.
TEST(ParseServiceStatus, ReadsEachKindsTexts) {
  const std::vector<StatusCase> cases = {
      {ServiceKind::kGeneric, "tq_agent start/running, process 12\n", ServiceStateStarted},
      {ServiceKind::kGeneric, "tq_agent is running\n", ServiceStateStarted},
      {ServiceKind::kGeneric, "tq_agent stop/waiting\n", ServiceStateStopped},
      {ServiceKind::kGeneric, "tq_agent is not running\n", ServiceStateStopped},
      {ServiceKind::kGeneric, "\r\nTQ_AGENT IS RUNNING\r\n", ServiceStateStarted},
      {ServiceKind::kGeneric, "tq_agent: unrecognized service", ServiceStateUnknown},
      {ServiceKind::kSystemd, "tq_agent.service\n   Active: active (running) since",
       ServiceStateStarted},
      {ServiceKind::kSystemd, "   Active: inactive (dead)\n", ServiceStateStopped},
      {ServiceKind::kSystemd,
       "Active: failed (Result: signal)\n Process: 9 (code=killed, signal=KILL)",
       ServiceStateStopped},
      {ServiceKind::kSystemd, "Active: activating (start)", ServiceStateUnknown},
      {ServiceKind::kChkconfig, "tq_agent (pid 12) is running...", ServiceStateStarted},
      {ServiceKind::kChkconfig, "tq_agent is stopped", ServiceStateStopped},
      {ServiceKind::kChkconfig, "tq_agent is not running", ServiceStateUnknown},
      {ServiceKind::kLsb, "Checking for service tq_agent running", ServiceStateStarted},
      {ServiceKind::kLsb, "Checking for service tq_agent unused", ServiceStateStopped},
      // The stopped texts come first: "not running" also holds "running".
      {ServiceKind::kLsb, "tq_agent is not running", ServiceStateStopped},
      {ServiceKind::kLsb, "Checking for service tq_agent dead", ServiceStateUnknown},
  };
  for (const auto& c : cases) {
    auto got = ParseServiceStatus(c.kind, c.output);
    if (c.want == ServiceStateUnknown) {
      ASSERT_FALSE(got.ok()) << c.output;
      // rfind from position 0 can only match at the start, so this checks that the message begins
      // with the prefix.
      EXPECT_EQ(got.error().message().rfind("output does not contain any known status strings ", 0),
                0u);
    } else {
      ASSERT_TRUE(got.ok()) << c.output << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.output;
    }
  }
}

// Only CR and LF are trimmed, and only at the ends, so "\nSomething Else\r\n" is quoted as
// "something else" with its inner space kept.
TEST(ParseServiceStatus, ErrorQuotesTheTrimmedLowerCasedText) {
  auto got = ParseServiceStatus(ServiceKind::kGeneric, "\nSomething Else\r\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "output does not contain any known status strings something else");
}

// A root folder with the given files (links where the name ends in "@", dangling).
class InitRoot {
 public:
  // Each entry is an absolute path; dropping its leading slash puts it below the temp root. A
  // trailing "@" makes a symlink to a target that does not exist, so detection must see the link
  // itself rather than what it points to.
  explicit InitRoot(const std::vector<std::string>& files) {
    for (const auto& f : files) {
      if (f.ends_with("@")) {
        // For "/a/b@", substr(1, size - 2) gives "a/b", dropping both the slash and the at sign.
        const auto p = dir_.path() / f.substr(1, f.size() - 2);
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_symlink("/nowhere/at/all", p);
      } else {
        dir_.WriteFile(f.substr(1), "");
      }
    }
  }
  std::string root() const { return dir_.path().string(); }

 private:
  TempDir dir_;
};

// An empty matchLog skips the log check, as in the case with no files, where nothing is detected.
struct DetectCase {
  std::string name;
  std::vector<std::string> files;
  ServiceKind kind;
  std::string controlTool;  // below the root
  std::string statusTool;
  std::string matchLog;
};

// Probes run in the order systemd, upstart, sysv, lsb, chkconfig, as the failure-log test shows,
// and systemd outranks sysv: the first case also holds all the sysv files yet reads systemd.
// Upstart and sysv both give the generic kind, and chkconfig is the one kind whose status tool is
// the service's init script. With no files at all, the generic kind still names
// root/usr/sbin/service for both tools.
TEST(DetectInitSystem, ProbesInOrderAndRunsTheFoundPaths) {
  const std::vector<DetectCase> cases = {
      {"systemd with only /sbin/systemctl",
       {"/etc/systemd/system/tq_agent.service", "/sbin/systemctl", "/etc/init.d/tq_agent",
        "/usr/sbin/update-rc.d", "/usr/sbin/service"},
       ServiceKind::kSystemd,
       "/sbin/systemctl",
       "/sbin/systemctl",
       "Service installed as systemd service"},
      {"systemd unit as dangling link",
       {"/etc/systemd/system/tq_agent.service@", "/bin/systemctl"},
       ServiceKind::kSystemd,
       "/bin/systemctl",
       "/bin/systemctl",
       "Service installed as systemd service"},
      {"upstart",
       {"/etc/init/tq_agent.conf", "/sbin/upstart-udev-bridge", "/sbin/service"},
       ServiceKind::kGeneric,
       "/sbin/service",
       "/sbin/service",
       "Service installed as upstart service"},
      {"sysv",
       {"/etc/init.d/tq_agent", "/usr/sbin/update-rc.d", "/usr/sbin/service"},
       ServiceKind::kGeneric,
       "/usr/sbin/service",
       "/usr/sbin/service",
       "Service installed as sysvinit service"},
      {"lsb",
       {"/lib/lsb/init-functions", "/etc/rc.status", "/sbin/service"},
       ServiceKind::kLsb,
       "/sbin/service",
       "/sbin/service",
       "Service installed as lsb service"},
      {"chkconfig",
       {"/etc/init.d/tq_agent", "/sbin/chkconfig", "/usr/sbin/service"},
       ServiceKind::kChkconfig,
       "/usr/sbin/service",
       "/etc/init.d/tq_agent",
       "Service installed as check service"},
      {"nothing", {}, ServiceKind::kGeneric, "/usr/sbin/service", "/usr/sbin/service", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitRoot root(c.files);
    RecordingLogger log;
    InitSystem init = DetectInitSystem(log, root.root(), "tq_agent");
    EXPECT_EQ(init.kind, c.kind);
    EXPECT_EQ(init.controlTool, root.root() + c.controlTool);
    EXPECT_EQ(init.statusTool, root.root() + c.statusTool);
    if (!c.matchLog.empty()) {
      EXPECT_TRUE(log.Contains(c.matchLog));
    }
  }
}

// Without a service tool, the init script and update-rc.d are not enough for sysv, so all five
// probes fail. Exactly five messages means one per probe, in order, and no success line.
TEST(DetectInitSystem, LogsEachFailedProbeWithItsError) {
  InitRoot root({"/etc/init.d/tq_agent", "/usr/sbin/update-rc.d"});
  RecordingLogger log;
  (void)DetectInitSystem(log, root.root(), "tq_agent");
  const auto m = log.Messages();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0], "Systemd service check failure - lstat " + root.root() +
                      "/etc/systemd/system/tq_agent.service: no such file or directory");
  EXPECT_EQ(m[1], "Upstart service check failure - not a upstart service, missing required deps");
  EXPECT_EQ(m[2], "Sysvinit service check failure - not a sysv service, missing any optional deps");
  EXPECT_EQ(m[3], "Lsb service check failure - not a lsb service, missing required deps");
  EXPECT_EQ(m[4],
            "Chkconfig service check failure - not a chkconfig service, missing required deps");
}

// Lock-file checks against a fake process table.
class LockFileTest : public ::testing::Test {
 protected:
  // The passing tests set no onSend, so they rely on the fake signaller answering 0 by default.
  LockFileCheck check() {
    LockFileCheck c{(dir_.path() / "agent.pid").string(), "tq_agent", proc_.root(), &signaller_};
    return c;
  }
  void WriteLock(const std::string& text) { dir_.WriteFile("agent.pid", text); }
  void AddAgent(pid_t pid) { proc_.Add({pid, 1, "tq_agent", "/opt/base/tq_agent"}); }

  TempDir dir_;
  FakeProc proc_;
  FakeSignaller signaller_;
};

// Signal 0 only tests that the PID exists; the recorded list holds that one probe and nothing
// else.
TEST_F(LockFileTest, NamesTheLiveServiceProcess) {
  WriteLock("4242\n");
  AddAgent(4242);
  auto pid = check().Check(std::nullopt);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_EQ(*pid, 4242);
  EXPECT_EQ(signaller_.sent, (std::vector<std::pair<pid_t, int>>{{4242, 0}}));
}

// The exe link points at python3, yet the check passes, because only the image name from the stat
// line is compared.
TEST_F(LockFileTest, TheImageNameDecidesNotTheProgramFile) {
  WriteLock("4242\n");
  proc_.Add({4242, 1, "tq_agent", "/usr/bin/python3"});
  auto pid = check().Check(std::nullopt);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_EQ(*pid, 4242);
}

TEST_F(LockFileTest, RefusesWhatDoesNotNameALiveServiceProcess) {
  struct Case {
    std::string lock;  // "" for no file
    std::string want;
  };
  AddAgent(4242);
  proc_.Add({77, 1, "bash", "/usr/bin/bash"});
  proc_.Add({78, 1, "tq_agent", "/opt/base/tq_agent", 'Z'});
  // A trailing space fails because the parse must use the whole line, and 0 and negatives are
  // refused before any signal. 77 is alive but named bash, 78 is a zombie of the right name and
  // counts as not running, and 79 has no entry at all.
  const std::vector<Case> cases = {
      {"", "unable to open lockfile specified - " + check().lockFile},
      {"\n", "no pid specified in lock file"},
      {"4242 \n", "processID '4242 ' is not a valid pid in lock file"},
      {"abc", "processID 'abc' is not a valid pid in lock file"},
      {"0\n", "processID '0' is not a valid pid in lock file"},
      {"-4242\n", "processID '-4242' is not a valid pid in lock file"},
      {"77\n", "process 77 is not tq_agent - stale lock file"},
      {"78\n", "process does not exist - agent NOT running"},
      {"79\n", "process does not exist - agent NOT running"},
  };
  for (const auto& c : cases) {
    // Clearing the file first makes an empty lock mean no file; remove just returns false when
    // there is none.
    std::filesystem::remove(dir_.path() / "agent.pid");
    if (!c.lock.empty()) WriteLock(c.lock);
    auto pid = check().Check(std::nullopt);
    ASSERT_FALSE(pid.ok()) << c.lock;
    EXPECT_EQ(pid.error().message(), c.want) << c.lock;
  }
}

// onSend makes every probe return the given errno. An errno without its own text is reported with
// ErrnoText's result hex-encoded.
TEST_F(LockFileTest, MapsSignalErrors) {
  WriteLock("4242");
  AddAgent(4242);
  const std::vector<std::pair<int, std::string>> cases = {
      {EPERM, "invalid permissions to query process"},
      {EINVAL, "unsupported signal sent to process"},
      {ESRCH, "process does not exist - agent NOT running"},
      {EIO, "signal (syscall) returned unusual response 696e7075742f6f7574707574206572726f72"},
  };
  for (const auto& [err, want] : cases) {
    signaller_.onSend = [err](pid_t, int) { return err; };
    auto pid = check().Check(std::nullopt);
    ASSERT_FALSE(pid.ok());
    EXPECT_EQ(pid.error().message(), want);
  }
}

// 4243 is alive and has the right name, so only the comparison with the previous PID 4242 fails.
TEST_F(LockFileTest, ReportsAChangedPid) {
  WriteLock("4243\n");
  AddAgent(4243);
  auto pid = check().Check(4242);
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().message(), "process restarted. PID changed from 4242 to 4243");
}

// The controller over fake commands, a fake clock and a fake process table.
class ControllerTest : public ::testing::Test {
 protected:
  // Every kind uses /usr/sbin/service for both tools except systemd, which uses /bin/systemctl,
  // and chkconfig, whose status tool is the init script. The lock check gets no signaller, yet the
  // slow-check test's onSend takes effect, so the controller probes through the signaller in
  // ControllerDeps.
  std::unique_ptr<LinuxServiceController> make(ServiceKind kind) {
    InitSystem init{kind, "/usr/sbin/service", "/usr/sbin/service"};
    if (kind == ServiceKind::kSystemd) init = {kind, "/bin/systemctl", "/bin/systemctl"};
    if (kind == ServiceKind::kChkconfig) init.statusTool = "/etc/init.d/tq_agent";
    LockFileCheck lock{(dir_.path() / "agent.pid").string(), "tq_agent", proc_.root()};
    return std::make_unique<LinuxServiceController>(
        ControllerDeps{&log_, &runner_, &clock_, &signaller_}, init, "tq_agent", lock);
  }

  RecordingLogger log_;
  FakeCommandRunner runner_;
  FakeClock clock_;
  FakeSignaller signaller_;
  TempDir dir_;
  FakeProc proc_;
};

// A status query is one command per call. The service tool takes the name before "status" and
// systemctl after it, while chkconfig runs the init script with "status" alone.
TEST_F(ControllerTest, StatusCommandsPerKind) {
  struct Case {
    ServiceKind kind;
    std::vector<std::string> argv;
    std::string log;
  };
  const std::vector<Case> cases = {
      {ServiceKind::kGeneric,
       {"/usr/sbin/service", "tq_agent", "status"},
       "Checking generic service status"},
      {ServiceKind::kSystemd,
       {"/bin/systemctl", "status", "tq_agent"},
       "Checking systemd service status"},
      {ServiceKind::kChkconfig,
       {"/etc/init.d/tq_agent", "status"},
       "Checking chkconfig service status"},
      {ServiceKind::kLsb,
       {"/usr/sbin/service", "tq_agent", "status"},
       "Checking lsb service status"},
  };
  for (const auto& c : cases) {
    runner_.calls.clear();
    auto ctl = make(c.kind);
    (void)ctl->ServiceStatus();
    ASSERT_EQ(runner_.calls.size(), 1u);
    EXPECT_EQ(runner_.calls[0], c.argv);
    EXPECT_TRUE(log_.Contains(c.log));
  }
}

// The exit error is ignored whenever the output parses, so "exit status 3" with a not-running text
// still reads stopped. With empty output the run's own error comes back unchanged, and a clean run
// with no output gives its own error.
TEST_F(ControllerTest, StatusReadsTextWhateverTheExitStatusAndNeedsOutput) {
  auto ctl = make(ServiceKind::kGeneric);
  runner_.outcomes = {{"tq_agent is not running\n", common::Error("exit status 3")}};
  auto stopped = ctl->ServiceStatus();
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(*stopped, ServiceStateStopped);

  runner_.outcomes = {{"", common::Error("exit status 1")}};
  auto failed = ctl->ServiceStatus();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "exit status 1");

  runner_.outcomes = {{"", std::nullopt}};
  auto silent = ctl->ServiceStatus();
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message(), "unknown state, no output");
}

// Both controllers share the one runner, so its calls list both commands in order. A state other
// than started or stopped is refused before anything runs, and the count stays at two.
TEST_F(ControllerTest, ControlCommandsPerKindAndRefusedStates) {
  auto generic = make(ServiceKind::kGeneric);
  ASSERT_TRUE(generic->ServiceControlCommand(ServiceStateStarted).ok());
  auto systemd = make(ServiceKind::kSystemd);
  ASSERT_TRUE(systemd->ServiceControlCommand(ServiceStateStopped).ok());
  EXPECT_EQ(runner_.calls,
            (std::vector<std::vector<std::string>>{{"/usr/sbin/service", "tq_agent", "start"},
                                                   {"/bin/systemctl", "stop", "tq_agent"}}));
  auto bad = generic->ServiceControlCommand(ServiceStateUnknown);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "state must be of type 1 or 2 - got type 0");
  EXPECT_EQ(runner_.calls.size(), 2u);
}

// A failed start or stop is logged and the call still succeeds, so success means only that the
// command was sent.
TEST_F(ControllerTest, AFailedControlCommandIsOnlyLogged) {
  runner_.outcomes = {{"", common::Error("exit status 1")}};
  auto ctl = make(ServiceKind::kGeneric);
  EXPECT_TRUE(ctl->ServiceControlCommand(ServiceStateStopped).ok());
  EXPECT_TRUE(log_.Contains("Received error from service stop command exit status 1"));
}

// The one outcome answers every run, so both status queries of each call see running. Wanting
// started sends nothing, and wanting stopped adds the stop as the third call.
TEST_F(ControllerTest, SetServiceStateSendsNoCommandWhenAlreadyThere) {
  auto ctl = make(ServiceKind::kGeneric);
  runner_.outcomes = {{"tq_agent is running", std::nullopt}};
  ASSERT_TRUE(SetServiceState(*ctl, ServiceStateStarted).ok());
  EXPECT_EQ(runner_.calls.size(), 2u);  // two status queries, no command
  runner_.calls.clear();
  ASSERT_TRUE(SetServiceState(*ctl, ServiceStateStopped).ok());
  ASSERT_EQ(runner_.calls.size(), 3u);
  EXPECT_EQ(runner_.calls[2], (std::vector<std::string>{"/usr/sbin/service", "tq_agent", "stop"}));
}

// Unrecognized text fails to parse, so the first query already reads as not installed and no
// command is sent.
TEST_F(ControllerTest, SetServiceStateRefusesAServiceWithoutKnownState) {
  auto ctl = make(ServiceKind::kGeneric);
  runner_.outcomes = {{"tq_agent: unrecognized service", common::Error("exit status 1")}};
  auto st = SetServiceState(*ctl, ServiceStateStopped);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "service is not installed");
}

// The hook writes the file on the second sleep, after attempts one and two have failed, so attempt
// three passes. Each linger check is then followed by one sleep, giving 2 + 5 sleeps.
TEST_F(ControllerTest, LingerCheckWaitsForStartThenChecksEverySecond) {
  auto ctl = make(ServiceKind::kGeneric);
  proc_.Add({4242, 1, "tq_agent", "/opt/base/tq_agent"});
  // The lock file appears during the third start-up attempt's sleep.
  int sleeps = 0;
  clock_.SetOnSleep([&](std::chrono::nanoseconds) {
    if (++sleeps == 2) dir_.WriteFile("agent.pid", "4242\n");
  });
  ASSERT_TRUE(ctl->LingerCheck(30, 5).ok());
  EXPECT_EQ(clock_.Sleeps().size(), 2u + 5u);
  EXPECT_EQ(log_.Count("Startup check fail attempt"), 2);
  EXPECT_TRUE(log_.Contains("Startup check fail attempt 1 - unable to open lockfile specified - "));
  EXPECT_TRUE(log_.Contains("Startup checks passed - doing linger checks"));
  EXPECT_TRUE(log_.Contains("Doing linger check 5/5"));
  EXPECT_TRUE(log_.Contains("Linker checks passed"));
}

// The file is there from the start, so start-up passes without a sleep. Linger checks 1 to 3 see
// 4242, the sleep after check 3 rewrites the file, and check 4 fails on the changed PID.
TEST_F(ControllerTest, LingerCheckFailsWhenThePidChanges) {
  auto ctl = make(ServiceKind::kGeneric);
  proc_.Add({4242, 1, "tq_agent", "/opt/base/tq_agent"});
  proc_.Add({4243, 1, "tq_agent", "/opt/base/tq_agent"});
  dir_.WriteFile("agent.pid", "4242\n");
  int sleeps = 0;
  clock_.SetOnSleep([&](std::chrono::nanoseconds) {
    if (++sleeps == 3) dir_.WriteFile("agent.pid", "4243\n");
  });
  auto st = ctl->LingerCheck(30, 60);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed linger check 4/60 - process restarted. PID changed from 4242 to 4243");
}

// Each probe advances the fake clock by ten seconds, so the linger loop must end on its 180-second
// limit. The extra 11 s allows one more 10 s check and a 1 s sleep past that limit.
TEST_F(ControllerTest, LingerChecksThatRunSlowEndByTheirOverallLimit) {
  auto ctl = make(ServiceKind::kGeneric);
  proc_.Add({4242, 1, "tq_agent", "/opt/base/tq_agent"});
  dir_.WriteFile("agent.pid", "4242\n");
  const auto start = clock_.SteadyNow();
  // Every check takes ten seconds: sixty of them would take eleven minutes.
  signaller_.onSend = [&](pid_t, int) {
    clock_.Advance(std::chrono::seconds(10));
    return 0;
  };
  auto st = ctl->LingerCheck(30, 60);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().ends_with(" - the checks ran past their limit of 180 s"))
      << st.error().message();
  EXPECT_LE(clock_.SteadyNow() - start, std::chrono::seconds(180 + 11));
}

// A FIFO where the lock file belongs is opened non-blocking and refused as not a regular file, so
// each start-up attempt fails quickly and the call returns.
TEST_F(ControllerTest, ALockFileThatIsNoRegularFileIsNotRead) {
  auto ctl = make(ServiceKind::kGeneric);
  ASSERT_EQ(::mkfifo((dir_.path() / "agent.pid").c_str(), 0600), 0);
  auto st = ctl->LingerCheck(2, 60);  // would block for good on opening the FIFO
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(log_.Contains("Startup check fail attempt 1 - unable to open lockfile specified - "));
}

// With no lock file ever, each of the three attempts fails and is followed by a sleep.
TEST_F(ControllerTest, LingerCheckGivesUpAfterTheStartupAttempts) {
  auto ctl = make(ServiceKind::kGeneric);
  auto st = ctl->LingerCheck(3, 60);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed startup checks");
  EXPECT_EQ(clock_.Sleeps().size(), 3u);
}

// A line is refused when its path holds the service's own unit as the last part or as a folder, on
// any line of the file. A longer unit name, a .d suffix or an empty file passes.
TEST(CheckOutsideServiceCgroup, RefusesOnlyTheServicesOwnUnit) {
  struct Case {
    std::string text;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"0::/system.slice/tq_agent.service\n", true},
      {"12:pids:/system.slice/other.service\n1:name=systemd:/system.slice/tq_agent.service/x\n",
       true},
      {"0::/system.slice/tq_agent.service.d\n", false},
      {"0::/user.slice/user-0.slice/session-1.scope\n", false},
      {"0::/system.slice/xtq_agent.service\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir.WriteFile("cgroup", c.text);
    auto st = CheckOutsideServiceCgroup(file.string(), "tq_agent");
    EXPECT_EQ(!st.ok(), c.refused) << c.text;
  }
  EXPECT_TRUE(CheckOutsideServiceCgroup("/nonexistent/cgroup", "tq_agent").ok());
}

}  // namespace
}  // namespace skelmer
