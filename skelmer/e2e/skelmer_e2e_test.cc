// The built tool upgrades a real init-script service, driven by the real `service` command, in a
// disposable host: private network, mounts, /run and /etc/init.d, and a PID namespace of the
// scenario's own, so the process hunter sees only the test's processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "testing/child_process.h"
#include "testing/disposable_host.h"

namespace skelmer {
namespace {

namespace fs = std::filesystem;
using testing_support::BuiltProgram;
using testing_support::ChildProcess;
using testing_support::DisposableHost;
using testing_support::ReadFileOrEmpty;

// The service under test: SetUp puts the target's path in place of @DAEMON@. "running" holds only
// while the PID in the lock file names a process whose exe link can be read, so a lock file left
// behind by the crash mode reads as stopped. "stop" waits up to 50 × 0.1 s = 5 s for the process
// to go before it removes the lock file.
constexpr const char* kInitScript = R"sh(#!/bin/sh
# tq_agent: the agent service, as a plain System V init script.
DAEMON=@DAEMON@
PIDFILE=/var/run/com.orvane.tq_agent.pid
running() {
  [ -r "$PIDFILE" ] || return 1
  pid=$(cat "$PIDFILE")
  [ -n "$pid" ] && readlink "/proc/$pid/exe" >/dev/null 2>&1
}
case "$1" in
  start)
    running && exit 0
    echo "Starting tq_agent" >&2
    "$DAEMON"
    ;;
  stop)
    if running; then
      kill -TERM "$pid"
      i=0
      while readlink "/proc/$pid/exe" >/dev/null 2>&1 && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
    fi
    rm -f "$PIDFILE"
    ;;
  status)
    if running; then echo "tq_agent is running"; else echo "tq_agent is not running"; exit 3; fi
    ;;
  *) echo "Usage: $0 {start|stop|status}" >&2; exit 2 ;;
esac
)sh";

// Runs as PID 1 of the scenario's namespace; everything it leaves running ends with it. The
// tool's standard error is a pipe whose reader has gone, as when the agent or the ssh session that
// launched it has ended.
constexpr const char* kScenario = R"sh(#!/bin/sh
OUT=$1; RELEASE=$2; SKELMER=$3; SIGNALS=$4
PIDFILE=/var/run/com.orvane.tq_agent.pid
alive() { readlink "/proc/$1/exe" >/dev/null 2>&1 && echo alive || echo gone; }
/usr/sbin/service tq_agent start > "$OUT/start" 2>&1
cat "$PIDFILE" > "$OUT/pid_before"
[ -f /run/tq_agent.child.pid ] && alive "$(cat /run/tq_agent.child.pid)" > "$OUT/child_before"
cd "$RELEASE"
mkfifo "$OUT/stderr.pipe"
exec 3<>"$OUT/stderr.pipe" 4>"$OUT/stderr.pipe"
exec 3<&-
"$SKELMER" > "$OUT/skelmer.stdout" 2>&4 &
tool=$!
exec 4>&-
if [ "$SIGNALS" = yes ]; then
  # Once the tool logs, it has taken over its signals.
  i=0
  while ! grep -q "Process ID:" "$RELEASE/../common/upgrade.log" 2>/dev/null && [ $i -lt 200 ]; do
    sleep 0.1; i=$((i+1))
  done
  kill -INT $tool
  kill -TERM $tool
fi
wait $tool
echo $? > "$OUT/exit"
/usr/sbin/service tq_agent status > "$OUT/status" 2>&1
cat "$PIDFILE" > "$OUT/pid_after" 2>/dev/null
readlink "/proc/$(cat "$PIDFILE" 2>/dev/null)/exe" > "$OUT/exe_after" 2>/dev/null
[ -f /run/tq_agent.child.pid ] && alive "$(cat /run/tq_agent.child.pid)" > "$OUT/child_after"
/usr/sbin/service tq_agent stop > /dev/null 2>&1
exit 0
)sh";

// Drops only trailing newlines and spaces, so that files written by echo or cat compare equal to
// bare strings. Leading whitespace stays.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Each test gets a fresh disposable host with a private /etc/init.d holding the tq_agent script, a
// bootstrap release folder, the matching common folder, and "<base>/tq_agent" as the binary the
// script starts.
class SkelmerUpgrade : public ::testing::Test {
 protected:
  // A failed ASSERT ends SetUp early, and gtest then skips the test body.
  void SetUp() override {
    auto host = DisposableHost::Create();
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(*host);
    // The script is written into the folder this returns, and the `service` command finds it
    // there.
    auto initd = host_->PrivateFolder("/etc/init.d");
    ASSERT_TRUE(initd.ok()) << initd.error().message();
    release_ = host_->releaseFolder("bootstrap");
    common_ = host_->bootstrapCommon();
    target_ = host_->base() / "tq_agent";
    std::string script = kInitScript;
    // 8 is the length of "@DAEMON@", so exactly the placeholder is replaced.
    script.replace(script.find("@DAEMON@"), 8, target_.string());
    WriteExecutable(*initd / "tq_agent", script);
    // The scenario writes one small file per observation here, such as start, pid_before, exit,
    // status and exe_after.
    out_ = host_->scratch() / "out";
    fs::create_directories(out_);
  }

  // The stand-in agent with a trailer that selects its behaviour and makes each copy distinct.
  static std::string Agent(const std::string& mode) {
    // The trailer follows the whole built binary, so fake_tq_agent finds it in its last 128 bytes.
    // Each mode gives different bytes, which lets the tests tell the old target from the new one
    // by content.
    return ReadFileOrEmpty(BuiltProgram("skelmer/e2e/fake_tq_agent")) +
           "\nFAKE_AGENT_MODE=" + mode + "\n";
  }
  // The temporary ofstream is flushed and closed at the end of the full expression, before
  // permissions() runs. The 0755 mode lets the service and the scenario execute the file.
  static void WriteExecutable(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(p, fs::perms(0755));
  }

  // Runs the scenario in a PID namespace of its own; returns the tool's exit status.
  int RunScenario(bool sendSignals = false) {
    const fs::path script = host_->scratch() / "scenario.sh";
    WriteExecutable(script, kScenario);
    // --pid --fork makes the shell PID 1 of a new PID namespace, and --mount-proc gives it a /proc
    // that lists only that namespace. The four trailing arguments become OUT, RELEASE, SKELMER and
    // SIGNALS in kScenario.
    ChildProcess scenario({{"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
                            "/bin/sh", script.string(), out_.string(), release_.string(),
                            BuiltProgram("skelmer/skelmer").string(), sendSignals ? "yes" : "no"},
                           {},
                           {},
                           host_->scratch()});
    auto status = scenario.Wait(std::chrono::seconds(160));
    // The scenario ends with exit 0 whatever the tool did, so any other value points at the shell
    // or the wait, not the tool.
    EXPECT_EQ(status, std::optional<int>(0)) << scenario.Stderr();
    EXPECT_EQ(ReadFileOrEmpty(out_ / "start"), "Starting tq_agent\n");
    const std::string exit = Trim(ReadFileOrEmpty(out_ / "exit"));
    // A missing or empty exit file maps to -1, so the caller's ASSERT_EQ fails instead of
    // std::stoi throwing on an empty string.
    return exit.empty() ? -1 : std::stoi(exit);
  }

  // The scenario's output files, trimmed; the tool's upgrade.log lives in the common folder.
  std::string Out(const std::string& name) const { return Trim(ReadFileOrEmpty(out_ / name)); }
  std::string Log() const { return ReadFileOrEmpty(common_ / "upgrade.log"); }

  std::unique_ptr<DisposableHost> host_;
  fs::path release_, common_, target_, out_;
};

// The old agent ("linger") leaves a child that ignores SIGTERM. The run must restart the service
// under a new PID from the target path, end that child, keep the old bytes as ".bak", install the
// new bytes with mode 0700, and ignore SIGINT and SIGTERM.
TEST_F(SkelmerUpgrade, ReplacesTheBinaryRestartsTheServiceAndKillsWhatLingers) {
  const std::string oldAgent = Agent("linger");
  const std::string newAgent = Agent("steady-v2");
  WriteExecutable(target_, oldAgent);
  WriteExecutable(release_ / "bootstrap", newAgent);

  // With signals on, the scenario sends SIGINT and then SIGTERM once the log shows "Process ID:".
  // Exit status 0 shows that both were ignored.
  ASSERT_EQ(RunScenario(/*sendSignals=*/true), 0) << Log();
  EXPECT_EQ(Out("status"), "tq_agent is running");
  // A different PID shows the service really was stopped and started again, not left running.
  EXPECT_NE(Out("pid_after"), Out("pid_before"));
  // The rename replaces the file under a running process, so a process started from the old file
  // would read back with a " (deleted)" suffix. The plain path shows the live process was started
  // from the installed file.
  EXPECT_EQ(Out("exe_after"), target_.string());
  EXPECT_EQ(Out("child_before"), "alive");
  EXPECT_EQ(Out("child_after"), "gone");
  EXPECT_EQ(ReadFileOrEmpty(target_), newAgent);
  EXPECT_EQ(ReadFileOrEmpty(target_.string() + ".bak"), oldAgent);
  // The release file was written 0755, so 0700 here shows that the tool sets the installed mode
  // itself rather than copying the source's.
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0700));

  const std::string log = Log();
  // Each line is matched as a substring anywhere in the log; their order is not checked.
  for (const char* line :
       {"Service installed as sysvinit service", "Found child process: tq_agent",
        "Service in stopped state attempt 1/45", "Startup checks passed - doing linger checks",
        "Doing linger check 60/60", "Linker checks passed", "Rollback trigger state: false",
        "Got signal interrupt - ignoring", "Got signal terminated - ignoring"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_TRUE(log.starts_with("[Bootstrap Upgrade] ")) << log;
  // Standard error goes to a pipe with no reader, so stdout must still carry the whole log, byte
  // for byte.
  EXPECT_EQ(ReadFileOrEmpty(out_ / "skelmer.stdout"), log);
  EXPECT_EQ(fs::status(common_ / "upgrade.log").permissions(), fs::perms(0600));
}

// The new agent ("crash") exits two seconds after it starts. The tool must exit 1, and the
// rollback must put the old bytes back and leave the service running under a fresh PID.
TEST_F(SkelmerUpgrade, ANewBinaryThatDiesAfterStartIsRolledBack) {
  const std::string oldAgent = Agent("steady-v1");
  WriteExecutable(target_, oldAgent);
  WriteExecutable(release_ / "bootstrap", Agent("crash"));

  ASSERT_EQ(RunScenario(), 1) << Log();
  EXPECT_EQ(Out("status"), "tq_agent is running");
  EXPECT_NE(Out("pid_after"), Out("pid_before"));
  EXPECT_EQ(Out("exe_after"), target_.string());
  EXPECT_EQ(ReadFileOrEmpty(target_), oldAgent);
  EXPECT_EQ(ReadFileOrEmpty(target_.string() + ".bak"), oldAgent);
  // 0755 is the mode the old target was written with, kept through the ".bak" copy, unlike the
  // 0700 of an installed binary.
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0755));

  const std::string log = Log();
  // Handlers are called from number 3 down to number 1, so each one is logged earlier than the
  // handler numbered below it.
  const auto third = log.find("Calling rollback handler number 3 - restartServiceStopStateHandler");
  const auto second = log.find("Calling rollback handler number 2 - postStopRestoreServiceBinary");
  const auto first = log.find("Calling rollback handler number 1 - preStopRestoreServiceStart");
  ASSERT_NE(third, std::string::npos) << log;
  EXPECT_LT(third, second);
  EXPECT_LT(second, first);
  // Normally the linger phase notices the crash; on a slow host the start-up phase may already.
  for (const char* line : {"Upgrade failed callback PostStartFunc error - failed ",
                           "Service successfully put back in stopped state",
                           "Service successfully put back in started state",
                           "Rollback completed - Total failures 0"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// With no "bootstrap" file in the release folder, the tool exits 1 at its first stat. The service
// keeps its PID, the target keeps its bytes, and no ".bak" is made.
TEST_F(SkelmerUpgrade, AMissingNewBinaryEndsTheToolBeforeItTouchesAnything) {
  const std::string oldAgent = Agent("steady-v1");
  WriteExecutable(target_, oldAgent);

  ASSERT_EQ(RunScenario(), 1) << Log();
  EXPECT_EQ(Out("status"), "tq_agent is running");
  // An unchanged PID shows the service was never stopped.
  EXPECT_EQ(Out("pid_after"), Out("pid_before"));
  EXPECT_EQ(ReadFileOrEmpty(target_), oldAgent);
  EXPECT_FALSE(fs::exists(target_.string() + ".bak"));
  const std::string source = (release_ / "bootstrap").string();
  EXPECT_NE(Log().find("Version binary " + source + " stat error stat " + source +
                       ": no such file or directory"),
            std::string::npos)
      << Log();
}

// The entry's own refusals need neither a service nor root: the tool ends before it looks.
class SkelmerEntry : public ::testing::Test {
 protected:
  // The tool runs with `cwd` as its working directory. The tests below show it taking the service
  // binary from three levels above the release folder and its log from the sibling "common"
  // folder. A run without an exit status counts as -1.
  int Run(const fs::path& cwd) {
    ChildProcess tool({{BuiltProgram("skelmer/skelmer").string()}, cwd, {}, dir_.path() / "out"});
    auto status = tool.Wait(std::chrono::seconds(30));
    stdout_ = tool.Stdout();
    stderr_ = tool.Stderr();
    return status.value_or(-1);
  }
  testing_support::TempDir dir_;
  std::string stdout_, stderr_;
};

// The release and common folders exist but "base/tq_agent" does not. The same stat error must
// reach both stdout and upgrade.log.
TEST_F(SkelmerEntry, AMissingServiceBinaryEndsWithStatusOne) {
  const fs::path release = dir_.path() / "base/components/bootstrap/release";
  fs::create_directories(dir_.path() / "base/components/bootstrap/common");
  dir_.WriteFile("base/components/bootstrap/release/bootstrap", "new");
  EXPECT_EQ(Run(release), 1);
  const std::string target = (dir_.path() / "base/tq_agent").string();
  const std::string want =
      "Service binary " + target + " stat error stat " + target + ": no such file or directory";
  EXPECT_NE(stdout_.find(want), std::string::npos) << stdout_;
  const std::string log =
      ReadFileOrEmpty(dir_.path() / "base/components/bootstrap/common/upgrade.log");
  EXPECT_NE(log.find(want), std::string::npos) << log;
}

// Without a log file, the tool reports only on standard error and writes nothing to stdout.
TEST_F(SkelmerEntry, ALogFileThatCannotBeCreatedEndsWithStatusOne) {
  // No common folder beside the release folder.
  const fs::path release = dir_.path() / "base/components/bootstrap/release";
  dir_.WriteFile("base/components/bootstrap/release/bootstrap", "new");
  EXPECT_EQ(Run(release), 1);
  EXPECT_TRUE(stderr_.starts_with("Unable to create log file ")) << stderr_;
  EXPECT_EQ(stdout_, "");
}

}  // namespace
}  // namespace skelmer
