#include "brantle/osquery/child_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace brantle::osquery {
namespace {

const std::string kSh = "/bin/sh";

TEST(PosixChildRunnerTest, CapturesBothStreamsAndTheExitStatus) {
  PosixChildRunner runner;
  auto r = runner.Run(kSh, {"-c", "echo out; echo err >&2; exit 3"}, 1 << 20, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->stdoutText, "out\n");
  EXPECT_EQ(r->stderrText, "err\n");
  EXPECT_EQ(r->waitError, "exit status 3");
  EXPECT_GT(r->peakRssKiB, 0);
}

TEST(PosixChildRunnerTest, AMissingProgramIsAStartError) {
  PosixChildRunner runner;
  auto r = runner.Run("/nonexistent/osqueryi", {}, 1 << 20, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fork/exec /nonexistent/osqueryi: no such file or directory");
}

TEST(PosixChildRunnerTest, TheChildStartsWithACleanSignalStateAndOnlyThreeStreams) {
  // The broker blocks and ignores signals in its threads; none of that may reach the child.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign = {}, oldPipe = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &oldPipe);
  // The broker's threads ignore the C library's first internal signal (its thread library
  // cancels with it).
  struct sigaction oldRt = {};
  ::syscall(SYS_rt_sigaction, 32, &ign, &oldRt, 8);
  PosixChildRunner runner;
  auto r =
      runner.Run(kSh, {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd | wc -l"},
                 1 << 20, {});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  ::syscall(SYS_rt_sigaction, 32, &oldRt, nullptr, 8);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->stdoutText.find("SigBlk:\t0000000000000000"), std::string::npos) << r->stdoutText;
  // Every disposition is the default, the C library's internal signals (32 and 33) too.
  EXPECT_NE(r->stdoutText.find("SigIgn:\t0000000000000000"), std::string::npos) << r->stdoutText;
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_NE(r->stdoutText.find("\n4\n"), std::string::npos) << r->stdoutText;
}

TEST(PosixChildRunnerTest, OutputPastTheCapKillsTheChild) {
  PosixChildRunner runner;
  auto r = runner.Run(kSh, {"-c", "exec yes"}, 4096, {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->outputCapped);
  EXPECT_LE(r->stdoutText.size(), 4096u);
  EXPECT_EQ(r->waitError, "signal: killed");
}

TEST(PosixChildRunnerTest, AStopKillsTheChild) {
  PosixChildRunner runner;
  std::stop_source stop;
  stop.request_stop();
  auto r = runner.Run(kSh, {"-c", "exec sleep 30"}, 1 << 20, stop.get_token());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(r->waitError, "signal: killed");
}

}  // namespace
}  // namespace brantle::osquery
