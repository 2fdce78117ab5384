/*
 * Tests the runner's pieces: the disk budget and its writer, the zlib writer, shell choice, whole
 * script executions through ExecuteScript, and the run ledger. ExecuteScriptTest gives each test a
 * temp folder for outputs and pid files, a stop source whose token feeds the run's context, and a
 * 1 GiB budget set in SetUp. Scripts write background pids to files that WaitForPid polls, and
 * Alive reads /proc to tell whether those pids still run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "brantle/runner/custom_level_writer.h"
#include "brantle/runner/disk_limit_writer.h"
#include "brantle/runner/execute_script.h"
#include "brantle/runner/inflate.h"
#include "brantle/runner/run_ledger.h"
#include "brantle/runner/shell.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace brantle::runner {
namespace {

using common::Status;

// Keeps every write in `s` and never refuses, so tests can see exactly what got past a wrapping
// writer.
class StringWriter final : public ByteWriter {
 public:
  Status Write(std::string_view b) override {
    s.append(b);
    return Status::Ok();
  }
  std::string s;
};

// Decompresses a whole output file into a string. A failure is recorded as a test failure, and the
// call returns whatever had been appended so far.
std::string Inflated(const std::string& path) {
  std::string out;
  auto st = InflateFile(path, [&](std::string_view b) {
    out.append(b);
    return Status::Ok();
  });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

TEST(TempFolderStat, LimitIsInclusiveAndRefusalsChangeNothing) {
  // Free space is fixed at 7 so that DiskFreeBytes can be checked after Reset.
  TempFolderStat stat([] { return uint64_t{7}; });
  stat.SetDiskLimit(10);
  EXPECT_TRUE(stat.AddBytes(4));
  // 4 + 6 reaches the limit of 10 exactly, which is allowed.
  EXPECT_TRUE(stat.AddBytes(6));
  // One more byte would make 11, so it is refused; the message shows the sum that would have
  // resulted.
  auto st = stat.AddBytes(1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk limit exceeded for writer: 11 / 10 bytes");
  // UINT64_MAX must be refused without the sum wrapping; the total stays at 10.
  EXPECT_FALSE(stat.AddBytes(UINT64_MAX));
  EXPECT_EQ(stat.TotalSizeBytes(), 10u);
  // Removing 4 brings 10 down to 6.
  stat.RemoveBytes(4);
  EXPECT_EQ(stat.TotalSizeBytes(), 6u);
  stat.SetLastError(common::Error("x"));
  // Reset clears the total and the error, but the free-space function still answers 7.
  stat.Reset();
  EXPECT_EQ(stat.TotalSizeBytes(), 0u);
  EXPECT_FALSE(stat.LastError().has_value());
  EXPECT_EQ(stat.DiskFreeBytes(), 7u);
}

TEST(DiskLimitWriter, RefusedWriteIsRememberedAndNotWritten) {
  // A null free-space function is acceptable only because DiskFreeBytes is never called here;
  // calling an empty std::function throws.
  TempFolderStat stat(nullptr);
  stat.SetDiskLimit(5);
  StringWriter sink;
  DiskLimitWriter w(sink, stat);
  EXPECT_TRUE(w.Write("abc"));
  // 3 + 3 would pass the limit of 5, so the whole write is refused. None of it reaches the sink,
  // and the refusal is kept in the stat.
  EXPECT_FALSE(w.Write("def"));
  EXPECT_EQ(sink.s, "abc");
  ASSERT_TRUE(stat.LastError().has_value());
}

TEST(CustomLevelWriter, ZlibRoundTripAndEmptyMark) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "x.z").string();
  {
    auto file = CreateFile(path);
    ASSERT_TRUE(file);
    auto z = NewCustomLevelWriter(**file, 1);
    ASSERT_TRUE(z);
    // Nothing written yet counts as empty; after 100003 bytes of input it no longer does.
    EXPECT_TRUE((*z)->IsFileEmpty());
    EXPECT_TRUE((*z)->Write(std::string(100000, 'a') + "end"));
    EXPECT_FALSE((*z)->IsFileEmpty());
    EXPECT_TRUE((*z)->Close());
  }
  EXPECT_EQ(Inflated(path), std::string(100000, 'a') + "end");
  StringWriter s;
  // 10 lies outside zlib's 0 to 9 range of levels, so creating the writer fails.
  EXPECT_FALSE(NewCustomLevelWriter(s, 10));
}

TEST(GetShell, FirstExistingInBinElseBash) {
  testing_support::LogCapture logs;
  auto exists = [](const std::string& p) { return p == "/bin/sh"; };
  // "zsh" is not on disk and "" is skipped silently. "../bin/sh" holds a slash and is logged as
  // skipped. "sh" exists, so /bin/sh is chosen and no fallback is logged.
  EXPECT_EQ(GetShell({"zsh", "", "../bin/sh", "sh"}, exists), "/bin/sh");
  EXPECT_FALSE(logs.Contains("Required Shell not found"));
  EXPECT_TRUE(logs.Contains("Required Shell ../bin/sh is not a shell name, skipped"));
  // With no names at all, the default is returned and the fallback is logged.
  EXPECT_EQ(GetShell({}, exists), "/bin/bash");
  EXPECT_TRUE(logs.Contains("Required Shell not found, using default: /bin/bash"));
}

class ExecuteScriptTest : public ::testing::Test {
 protected:
  // Runs `line` with the fixture's context, budget and output paths, with no profilers and no
  // ledger set.
  ScriptOutcome Run(const std::string& line, std::vector<std::string> shells = {"sh"}) {
    return ExecuteScript({.ctx = ctx_,
                          .timeExceeded = exceeded_,
                          .wg = wg_,
                          .commandLine = line,
                          .requiredShell = std::move(shells),
                          .stdoutPath = out(),
                          .stderrPath = err(),
                          .profilers = nullptr,
                          .tempStat = stat_});
  }
  std::string out() const { return (dir_.path() / "0.stdout").string(); }
  std::string err() const { return (dir_.path() / "0.stderr").string(); }
  // Waits (bounded) for a file the script writes, e.g. a background child's pid.
  pid_t WaitForPid(const std::string& name) {
    const auto path = dir_.path() / name;
    // Up to 1000 tries 10 ms apart, about ten seconds in all. A file not yet written, or one
    // holding pid 0 or 1, is retried.
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(path);
      pid_t pid = 0;
      if (in >> pid && pid > 1) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no pid file " << name;
    return 0;
  }
  // The state letter follows ") " after the command name. Searching for the last ')' copes with
  // names that hold parentheses. A missing /proc entry or a zombie counts as not alive.
  static bool Alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
  }

  testing_support::TempDir dir_;
  std::stop_source root_;
  RunContext ctx_{root_.get_token()};
  TimeExceeded exceeded_;
  WaitGroup wg_;
  // Free space always reads 0; these tests exercise the byte limit only.
  TempFolderStat stat_{[] { return uint64_t{0}; }};
  // 1 GiB, far above what these scripts write; the refusal tests lower it themselves.
  void SetUp() override { stat_.SetDiskLimit(1 << 30); }
};

TEST_F(ExecuteScriptTest, ExitCodeOutputsAndEmptyStderr) {
  // A nonzero exit sets `error` but still counts as `completed`. Stdout is kept, and the empty
  // stderr is marked for deletion.
  auto o = Run("echo hello; exit 3");
  EXPECT_EQ(o.exitCode, 3);
  EXPECT_TRUE(o.completed);
  EXPECT_TRUE(o.error);
  EXPECT_FALSE(o.deleteStdout);
  EXPECT_TRUE(o.deleteStderr);
  EXPECT_EQ(Inflated(out()), "hello\n");
  EXPECT_EQ(Inflated(err()), "");  // the zlib header and trailer are there all the same
  // Even empty outputs count their compressed bytes against the budget.
  EXPECT_GT(stat_.TotalSizeBytes(), 0u);
  // Waits for the work the execution registered in `wg_`, so none of it outlives the fixture's
  // members.
  wg_.Wait();
}

TEST_F(ExecuteScriptTest, StderrIsKept) {
  auto o = Run("echo oops >&2");
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_TRUE(o.deleteStdout);
  EXPECT_FALSE(o.deleteStderr);
  EXPECT_EQ(Inflated(err()), "oops\n");
}

TEST_F(ExecuteScriptTest, SignalEndsTheShellAsOnAnyShell) {
  // The shell kills itself with SIGTERM before the sleep: a death by signal reports -1 yet still
  // counts as completed.
  auto o = Run("kill -TERM $$; sleep 5");
  EXPECT_EQ(o.exitCode, -1);
  EXPECT_TRUE(o.completed);
}

TEST_F(ExecuteScriptTest, ChildStartsClean) {
  // The broker blocks SIGINT/SIGTERM in every thread and ignores SIGPIPE; none of it may leak.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  // The script prints its blocked and ignored signal masks and its open descriptors, then runs a
  // pipe whose writer ends by SIGPIPE once head exits.
  auto o =
      Run("grep -E '^Sig(Blk|Ign)' /proc/self/status; cd /proc/self/fd && echo fds *; "
          "yes | head -n 1");
  ::close(leaked);
  ::signal(SIGPIPE, oldPipe);
  // Mask and handler are restored right after the run, so later tests in this process start from
  // the usual state.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_TRUE(o.deleteStderr) << Inflated(err());  // `yes` ended by SIGPIPE, not by an error
  EXPECT_EQ(Inflated(out()),
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nfds 0 1 2 3\ny\n");
}

TEST_F(ExecuteScriptTest, DiskBudgetRefusesTheWriteThatPassesIt) {
  stat_.SetDiskLimit(100);
  // About a megabyte of hex dump meets a 100-byte budget. The write that would pass 100 is
  // refused, the total never exceeds 100, and the run still ends as completed.
  auto o = Run("head -c 1000000 /dev/urandom | od -x");
  EXPECT_TRUE(stat_.LastError().has_value());
  EXPECT_LE(stat_.TotalSizeBytes(), 100u);
  EXPECT_TRUE(o.completed);
}

TEST_F(ExecuteScriptTest, ARefusedWriteEndsTheRunAndItsBackgroundChildren) {
  stat_.SetDiskLimit(100);
  testing_support::LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  // The writer itself goes away; what keeps the run going is a process that writes nothing more.
  auto o = Run("sleep 60 & echo $! > " + (dir_.path() / "bg.pid").string() +
               "; head -c 1000000 /dev/urandom; sleep 60");
  // If the run were not ended, the trailing sleep 60 would hold it for a minute; 20 s is the
  // bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(stat_.LastError().has_value());
  EXPECT_TRUE(logs.Contains("Script output refused: ending the run"));
  EXPECT_EQ(o.exitCode, -1);
  // The background sleep must be gone too; it is polled for up to 200 × 10 ms.
  const pid_t bg = WaitForPid("bg.pid");
  for (int i = 0; i < 200 && Alive(bg); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Alive(bg));
  wg_.Wait();
}

TEST_F(ExecuteScriptTest, CancelKillsTheGroupAndItsBackgroundChildren) {
  // Cancels only once the background pid is written, so the run has a child to kill. Filling
  // `exceeded_` first makes the cancel report as a time-out, which the log check below expects.
  std::thread canceller([&] {
    WaitForPid("bg.pid");
    exceeded_.Put();
    ctx_.Cancel();
  });
  testing_support::LogCapture logs;
  auto o = Run("sleep 60 & echo $! > " + (dir_.path() / "bg.pid").string() + "; sleep 60");
  canceller.join();
  // A cancelled run reports exit code 1 and is not completed.
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_FALSE(o.completed);
  EXPECT_TRUE(logs.Contains("Script execution time exceeded"));
  const pid_t bg = WaitForPid("bg.pid");
  for (int i = 0; i < 200 && Alive(bg); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Alive(bg));
  wg_.Wait();
}

TEST_F(ExecuteScriptTest, ProcessesOutsideTheGroupAreKilledWithTheRun) {
  std::thread canceller([&] {
    // Waits until all four processes have written their pids, so each one exists before the stop.
    for (const char* name : {"session.pid", "orphan.pid", "timeout.pid", "job.pid"}) {
      WaitForPid(name);
    }
    // Stopping the root source cancels `ctx_`, which was built from its token.
    root_.request_stop();
  });
  testing_support::LogCapture logs;
  const auto pidTo = [&](const char* name) { return (dir_.path() / name).string(); };
  const auto started = std::chrono::steady_clock::now();
  // A new session, a double fork whose middle process is gone, timeout's own group and a
  // job-control group: none is in the shell's group, and the orphan is no longer its descendant.
  auto o = Run("setsid sh -c 'echo $$ > " + pidTo("session.pid") + "; exec sleep 60' & " +
                   "(sh -c 'echo $$ > " + pidTo("orphan.pid") + "; exec sleep 60' &); " +
                   "timeout 60 sh -c 'echo $$ > " + pidTo("timeout.pid") + "; exec sleep 60' & " +
                   "set -m; sh -c 'echo $$ > " + pidTo("job.pid") + "; exec sleep 60' & wait",
               {"bash"});
  canceller.join();
  // The stop must end even the sleeps of 60 s quickly; 20 s is the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(o.completed);
  EXPECT_TRUE(logs.Contains("Context cancelled: context canceled"));
  for (const char* name : {"session.pid", "orphan.pid", "timeout.pid", "job.pid"}) {
    const pid_t pid = WaitForPid(name);
    EXPECT_FALSE(Alive(pid)) << name;
    // A survivor is killed here so that a failed check leaves no sleep behind for later tests.
    if (Alive(pid)) ::kill(pid, SIGKILL);
  }
  wg_.Wait();
}

TEST_F(ExecuteScriptTest, ABackgroundProcessHoldingTheOutputDoesNotHoldTheCommand) {
  const auto started = std::chrono::steady_clock::now();
  auto o = Run("sleep 30 & echo $! > " + (dir_.path() / "bg.pid").string() + "; echo done");
  // Run must return well before the 30 s sleep would end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(o.completed);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(Inflated(out()), "done\n");
  // It finished on its own, so what it started in the background lives on.
  const pid_t bg = WaitForPid("bg.pid");
  // The run ended by itself, so nothing killed the child; the test kills it itself.
  EXPECT_TRUE(Alive(bg));
  ::kill(bg, SIGKILL);
}

TEST_F(ExecuteScriptTest, TheLedgerNamesTheRunsProcessesWhileItRuns) {
  // The run is given this ledger; the reader thread reads it while the script loops on `go`.
  const RunLedger ledger((dir_.path() / "ledger").string());
  std::vector<profiler::ProcEntry> seen;
  mode_t mode = 0;
  std::thread reader([&] {
    WaitForPid("bg.pid");
    // The ledger is rewritten every second: wait for a version naming the background child too.
    for (int i = 0; i < 500 && seen.size() < 2; ++i) {
      std::ifstream in(ledger.path());
      std::stringstream text;
      text << in.rdbuf();
      seen = ParseLedger(text.str());
      struct stat st {};
      // The mode comes from the last version read; the file must be read-write for its owner only.
      if (::stat(ledger.path().c_str(), &st) == 0) mode = st.st_mode & 0777;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::unlink((dir_.path() / "go").c_str());
  });
  const std::string go = (dir_.path() / "go").string();
  // The script loops while `go` exists. The reader removes it when done, which lets the script
  // kill its child and exit 0.
  std::ofstream(go) << "";
  auto o =
      ExecuteScript({.ctx = ctx_,
                     .timeExceeded = exceeded_,
                     .wg = wg_,
                     .commandLine = "sleep 60 & echo $! > " + (dir_.path() / "bg.pid").string() +
                                    "; while [ -e " + go + " ]; do sleep 0.05; done; kill $!",
                     .requiredShell = {"sh"},
                     .stdoutPath = out(),
                     .stderrPath = err(),
                     .profilers = nullptr,
                     .tempStat = stat_,
                     .ledger = &ledger});
  reader.join();
  EXPECT_EQ(o.exitCode, 0);
  const pid_t bg = WaitForPid("bg.pid");
  // The ledger named the background child while the run went on, and the file is gone once the run
  // ended.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& e) { return e.pid == bg; }));
  EXPECT_EQ(mode, 0600u);
  EXPECT_FALSE(std::filesystem::exists(ledger.path()));
  wg_.Wait();
}

TEST_F(ExecuteScriptTest, NulInCommandLineIsRefused) {
  // 15 bytes including the embedded NUL. The command line is refused before anything runs, as a
  // setup failure rather than an error.
  auto o = Run(std::string("echo a\0rm -rf /", 15));
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_FALSE(o.completed);
  EXPECT_FALSE(o.error);
}

TEST_F(ExecuteScriptTest, UnwritableOutputIsASetupFailure) {
  // The stdout path's folder does not exist, so the output cannot be created. The run fails at
  // setup, with `completed` and `error` both false.
  auto o = ExecuteScript({.ctx = ctx_,
                          .timeExceeded = exceeded_,
                          .wg = wg_,
                          .commandLine = "true",
                          .requiredShell = {},
                          .stdoutPath = (dir_.path() / "none" / "x").string(),
                          .stderrPath = err(),
                          .profilers = nullptr,
                          .tempStat = stat_});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_FALSE(o.completed);
  EXPECT_FALSE(o.error);
}

TEST(RunLedger, LeftoversAreTheRecordedProcessesStillThereAndTheirDescendants) {
  using profiler::ProcEntry;
  // A small process table: 10's tree is 10, 11 and 12, while 20 was recorded with start 800 but
  // now starts at 900.
  const std::vector<ProcEntry> all = {
      {.pid = 1, .ppid = 0, .state = 'S', .startTicks = 1},
      {.pid = 10, .ppid = 1, .state = 'S', .startTicks = 500},  // recorded, same start
      {.pid = 11, .ppid = 10, .state = 'S', .startTicks = 600},
      {.pid = 12, .ppid = 11, .state = 'S', .startTicks = 700},
      {.pid = 20, .ppid = 1, .state = 'S', .startTicks = 900},  // recorded, but a new process
      {.pid = 21, .ppid = 20, .state = 'S', .startTicks = 950},
      {.pid = 30, .ppid = 1, .state = 'S', .startTicks = 400},  // never recorded
  };
  // Three of the six lines parse: "10 500", "20 800" and "40 100". Pid 40 is not in the table and
  // 20 fails the start-time match, so only 10 and its descendants remain.
  const auto ledger = ParseLedger("10 500\n20 800\n40 100\nnot a line\n1 1\n11 600 extra\n");
  ASSERT_EQ(ledger.size(), 3u);  // pid 1 and malformed lines are never taken
  std::vector<pid_t> pids;
  for (const auto& e : LeftoverProcesses(all, ledger)) pids.push_back(e.pid);
  EXPECT_EQ(pids, (std::vector<pid_t>{10, 11, 12}));
}

TEST(RunLedger, EndLeftoverRunKillsWhatItNamesAndRemovesIt) {
  testing_support::TempDir dir;
  // Returns a default entry when the pid is not listed.
  const auto startOf = [](pid_t pid) {
    for (const auto& e : profiler::ListProcesses()) {
      if (e.pid == pid) return e;
    }
    return profiler::ProcEntry{};
  };
  // A shell with a background child, recorded; and a process recorded with another start time.
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::execl("/bin/sh", "sh", "-c", "sleep 60 & wait", nullptr);
    ::_exit(127);
  }
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  // The stranger's pid with a start time one tick off, so the ledger names a process other than
  // the one running.
  const auto lookalike = [&] {
    auto e = startOf(stranger);
    e.startTicks += 1;
    return e;
  }();
  const RunLedger ledger((dir.path() / "ledger").string());
  ASSERT_TRUE(ledger.Record({startOf(shell), lookalike}));
  // At least the shell is found; its background child may be counted too.
  EXPECT_GE(EndLeftoverRun(ledger.path(), std::chrono::seconds(5)), 1);
  int status = 0;
  // The test forked the shell, so it reaps it here and checks that it died by SIGKILL.
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // WNOHANG returning 0 means the stranger still runs: the start-time mismatch spared it.
  EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0);  // still running
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, &status, 0);
  EXPECT_FALSE(std::filesystem::exists(ledger.path()));
  // With the file gone, a second call finds nothing and returns 0.
  EXPECT_EQ(EndLeftoverRun(ledger.path(), std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace brantle::runner
