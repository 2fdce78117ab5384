/*
 * Checks ProcessHunter against a fake process table, a fake signaller and a fake clock. The
 * signaller records each (PID, signal) pair and can react through onSend; the clock records
 * sleeps. HunterTest builds a hunter rooted at the fake table, with 500 as the tool's PID and 400
 * as its parent. Snapshot tests read counts and log lines. Kill tests read the recorded signals
 * and sleeps, which show how far the attempt loop ran.
 */
#include "skelmer/hunter/process_hunter.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "skelmer/testing/fake_proc.h"
#include "skelmer/testing/fakes.h"
#include "skelmer/testing/recording_logger.h"
#include "testing/fake_clock.h"

namespace skelmer {
namespace {

using testing::FakeProc;
using testing::FakeSignaller;
using testing::RecordingLogger;
using testing_support::FakeClock;

constexpr pid_t kSelf = 500;
constexpr pid_t kParent = 400;
const std::string kAgentExe = "/opt/base/tq_agent";

class HunterTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProcessHunter> hunter() {
    // Brace-initialised in HunterDeps field order (logger, clock, signaller, root, own PID, parent
    // PID). Swapping the two PID fields would still compile but swap their meaning.
    return NewProcessHunter(HunterDeps{&log_, &clock_, &signaller_, proc_.root(), kSelf, kParent});
  }
  // Keeps send order, which the tests compare as lists.
  std::vector<pid_t> signalled(int sig) const {
    std::vector<pid_t> out;
    for (const auto& [pid, s] : signaller_.sent) {
      if (s == sig) out.push_back(pid);
    }
    return out;
  }

  RecordingLogger log_;
  FakeClock clock_;
  FakeSignaller signaller_;
  FakeProc proc_;
};

TEST_F(HunterTest, SnapshotTakesExactMatchesAndTheirChildren) {
  proc_.Add({100, 1, "tq_agent", kAgentExe});
  proc_.Add({101, 100, "helper", "/usr/bin/helper"});
  proc_.Add({102, 100, "tq_agent", kAgentExe});        // a match and a child: listed twice
  proc_.Add({kSelf, 100, "skelmer", "/opt/skelmer"});  // our own process is never taken
  proc_.Add({200, 1, "tq", "/usr/bin/tq"});            // a prefix of the name
  proc_.Add({201, 1, "t", "/usr/bin/t"});
  proc_.Add({202, 1, "tq_agent_extra", "/usr/bin/tq_agent_extra"});
  // The image name decides, not the program file: run through an interpreter or a wrapper, or
  // installed through a link, the service's program file has another name.
  proc_.Add({203, 1, "tq_agent", "/usr/bin/python3"});
  proc_.Add({204, 1, "tq_agent", "/opt/base/releases/agent-2.1"});
  proc_.Add({205, 1, "tq_agent", kAgentExe, 'Z'});  // already ended
  proc_.Add({1, 0, "tq_agent", kAgentExe});         // init
  proc_.Add({2, 0, "kthreadd", ""});
  proc_.AddRawStat(206, "206 (tq_agent) S 1 206");  // unreadable record
  auto h = hunter();
  auto n = h->RunProcessSnapshot(0, {"tq_agent"});
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Six entries: 100, 102, 203 and 204 by name, then 101 and 102 as children of 100. 205 has
  // ended, 1 is init, 206 cannot be parsed, and 200 to 202 do not match exactly.
  EXPECT_EQ(*n, 6);
  EXPECT_TRUE(log_.Contains("Searching for image by name: tq_agent"));
  EXPECT_EQ(log_.Count("Found matching process by name: tq_agent"), 4);
  EXPECT_TRUE(log_.Contains("Looking for children of process: tq_agent - PID: 203"));
  EXPECT_TRUE(log_.Contains("Looking for children of process: tq_agent - PID: 204"));
  EXPECT_TRUE(log_.Contains("Looking for children of process: tq_agent - PID: 100"));
  EXPECT_EQ(log_.Count("Found child process: "), 2);
  EXPECT_FALSE(log_.Contains("Found child process: skelmer"));
}

TEST_F(HunterTest, SnapshotSkipsSelfByNameAndWalksAncestorsWhenAsked) {
  proc_.Add({kSelf, kParent, "tq_agent", kAgentExe});
  proc_.Add({kParent, 300, "bash", "/usr/bin/bash"});
  proc_.Add({300, 1, "sshd", "/usr/sbin/sshd"});
  auto h = hunter();
  // Depth 5, but the walk ends at sshd, whose parent is 1.
  auto n = h->RunProcessSnapshot(5, {"tq_agent"});
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_TRUE(
      log_.Contains("Skipping self processId : {ProcessID:500 ParentPID:400 ImageName:tq_agent}"));
  EXPECT_TRUE(log_.Contains("Found matching process by height - Image: bash - PID: 400"));
  EXPECT_TRUE(log_.Contains("Found matching process by height - Image: sshd - PID: 300"));
  // bash's only child is ourselves, left out; sshd's child bash is listed again.
  EXPECT_EQ(*n, 3);
}

TEST_F(HunterTest, SnapshotFailsWithoutAProcessTable) {
  // The hunter reads a root that does not exist while proc_ fills its own, so every record read
  // fails.
  auto h = NewProcessHunter(
      HunterDeps{&log_, &clock_, &signaller_, "/nonexistent/proc", kSelf, kParent});
  proc_.Add({100, 1, "tq_agent", kAgentExe});
  // A name lookup failure only leaves the name without matches ...
  auto n = h->RunProcessSnapshot(0, {"tq_agent"});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  // ... but the ancestors must be readable.
  EXPECT_FALSE(h->RunProcessSnapshot(1, {"tq_agent"}).ok());
}

TEST_F(HunterTest, AProcessThatEndsOnTheFirstInterruptTakesOneSecond) {
  proc_.Add({100, 1, "tq_agent", kAgentExe});
  auto h = hunter();
  ASSERT_TRUE(h->RunProcessSnapshot(0, {"tq_agent"}).ok());
  // Marks the process as ended on the interrupt, so attempt 2 stops at the state check before
  // sending anything.
  signaller_.onSend = [this](pid_t pid, int sig) {
    if (sig == SIGINT) proc_.Add({pid, 1, "tq_agent", kAgentExe, 'Z'});
    return 0;
  };
  ASSERT_TRUE(h->KillProcessSnapshot().ok());
  EXPECT_EQ(signaller_.sent, (std::vector<std::pair<pid_t, int>>{{100, 0}, {100, SIGINT}}));
  EXPECT_EQ(clock_.Sleeps().size(), 1u);
  EXPECT_TRUE(log_.Contains(
      "Stopping Process: {ProcessID:100 ParentPID:1 ImageName:tq_agent}. Attempt: 1"));
  EXPECT_TRUE(log_.Contains("Attempt: 2"));
}

TEST_F(HunterTest, AStubbornProcessIsTerminatedThenKilled) {
  proc_.Add({100, 1, "tq_agent", kAgentExe});
  auto h = hunter();
  ASSERT_TRUE(h->RunProcessSnapshot(0, {"tq_agent"}).ok());
  // Only SIGKILL ends it: attempts 1 to 29 each interrupt and sleep, and attempt 30's probe finds
  // the record gone.
  signaller_.onSend = [this](pid_t pid, int sig) {
    if (sig == SIGKILL) proc_.Remove(pid);
    return 0;
  };
  ASSERT_TRUE(h->KillProcessSnapshot().ok());
  EXPECT_EQ(signalled(SIGINT).size(), 29u);
  EXPECT_EQ(signalled(SIGTERM).size(), 1u);
  EXPECT_EQ(signalled(SIGKILL).size(), 1u);
  EXPECT_EQ(clock_.Sleeps().size(), 29u);
  EXPECT_FALSE(log_.Contains("max attempts reached"));
}

TEST_F(HunterTest, AnUnkillableProcessIsLeftAfterThirtyAttempts) {
  proc_.Add({100, 1, "tq_agent", kAgentExe});
  auto h = hunter();
  ASSERT_TRUE(h->RunProcessSnapshot(0, {"tq_agent"}).ok());
  // Nothing changes the fake record, so every attempt runs to its sleep.
  ASSERT_TRUE(h->KillProcessSnapshot().ok());
  EXPECT_EQ(clock_.Sleeps().size(), 30u);
  EXPECT_TRUE(
      log_.Contains("max attempts reached when trying to kill process {ProcessID:100 ParentPID:1 "
                    "ImageName:tq_agent}. Continuing..."));
}

TEST_F(HunterTest, AReusedPidIsNeverSignalled) {
  proc_.Add({100, 1, "tq_agent", kAgentExe, 'S', 1000});
  auto h = hunter();
  ASSERT_TRUE(h->RunProcessSnapshot(0, {"tq_agent"}).ok());
  // The agent ended and another program now has its PID.
  proc_.Add({100, 1, "bash", "/usr/bin/bash", 'S', 5000});
  // The new record's start time, 5000, differs from the snapshot's 1000, so stillAlive rejects the
  // entry before any send or sleep.
  ASSERT_TRUE(h->KillProcessSnapshot().ok());
  EXPECT_TRUE(signaller_.sent.empty());
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(HunterTest, AVanishedChildListedTwiceEndsAtOnce) {
  proc_.Add({100, 1, "tq_agent", kAgentExe});
  proc_.Add({102, 100, "tq_agent", kAgentExe});
  auto h = hunter();
  auto n = h->RunProcessSnapshot(0, {"tq_agent"});
  ASSERT_TRUE(n.ok());
  // Three entries: 100 and 102 by name, and 102 again as 100's child.
  EXPECT_EQ(*n, 3);
  // Each process vanishes on its interrupt, so 100 and the first 102 cost one sleep each. The
  // second 102 entry fails its first probe without a send or sleep.
  signaller_.onSend = [this](pid_t pid, int sig) {
    if (sig == SIGINT) proc_.Remove(pid);
    return sig == 0 || sig == SIGINT ? 0 : ESRCH;
  };
  ASSERT_TRUE(h->KillProcessSnapshot().ok());
  EXPECT_EQ(signalled(SIGINT), (std::vector<pid_t>{100, 102}));
  EXPECT_EQ(clock_.Sleeps().size(), 2u);
}

TEST(FormatProcess, PrintsFieldNames) {
  // The start time, 5, does not appear in the text.
  EXPECT_EQ(FormatProcess({12, 1, "tq_agent", 5}), "{ProcessID:12 ParentPID:1 ImageName:tq_agent}");
}

}  // namespace
}  // namespace skelmer
