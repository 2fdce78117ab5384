/*
 * Runs ExecutorConfigSetter end to end against a real temp folder. Each test builds a base folder
 * holding components/x plus a sibling outside folder, sends one set-config packet through
 * ExecuteIncomingCRP, and then checks the file tree, the packet's error text and the counters the
 * fake recorder collected. make() builds a fresh executor with a fixed client ID and a lambda that
 * returns the base path. run() always expects ExecuteIncomingCRP to return ok, because failures
 * show up only in crp.error. One test injects an atomic writer whose replace step always fails, to
 * show the target survives.
 */
#include "brantle/setconfig/executor_config_setter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace brantle::setconfig {
namespace {

namespace stdfs = std::filesystem;
using common::Result;

// Keeps only increments, summed per key, so tests can read the success and fail counts; inserts,
// tags and sends are dropped.
class FakeMetrics final : public metrics::MetricsRecorder {
 public:
  void IncrementMetric(const std::string& key, int64_t value) override { counts[key] += value; }
  void InsertMetric(const std::string&, int64_t) override {}
  void AddTags(const std::map<std::string, std::string>&) override {}
  common::Status SendMetricsNow() override { return common::Status::Ok(); }
  std::map<std::string, int64_t> counts;
};

// Makes every replace fail, so a write gets as far as its temp file and then has to be undone.
class NeverReplace final : public common::fs::ReplaceFileProvider {
 public:
  common::Status ReplaceFile(int, const std::string&, const std::string&) override {
    return common::Error("rename: device busy");
  }
};

// Keeps only the permission and special bits (mask 07777); lstat reports a link as itself rather
// than its target.
mode_t modeOf(const stdfs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ExecutorConfigSetterTest : public ::testing::Test {
 protected:
  // components/x is the usual target folder; outside sits next to base so that links and .. can
  // point out of it.
  void SetUp() override {
    stdfs::create_directories(base() / "components/x");
    stdfs::create_directories(tmp_.path() / "outside");
  }
  stdfs::path base() const { return tmp_.path() / "base"; }
  std::string in(const std::string& rel) const { return (base() / rel).string(); }

  // A null writer leaves atomicWriter at nullptr, so the executor uses its own production writer.
  ExecutorConfigSetter make(common::fs::FsAtomicProvider* writer = nullptr) {
    std::string b = base().string();
    return ExecutorConfigSetter({.ctx = stop_.get_token(),
                                 .metricsHandler = metrics_,
                                 .wg = wg_,
                                 .clock = clock_,
                                 .getBasePath = [b] { return Result<std::string>(b); },
                                 .readClientID = [] { return std::string("c1"); },
                                 .atomicWriter = writer});
  }
  packet::CommandRequestPacket run(const std::string& path, const std::string& content,
                                   common::fs::FsAtomicProvider* writer = nullptr) {
    auto ex = make(writer);
    packet::CommandRequestPacket crp;
    crp.command = std::string(packet::kCommandSetConfig);
    // A single item carrying the path and content keys.
    crp.setConfigData = {{{"path", path}, {"content", content}}};
    EXPECT_TRUE(ex.ExecuteIncomingCRP(crp).ok());
    return crp;
  }
  // Builds the exact refusal text for a path outside the base, naming the base as an absolute
  // path.
  std::string notUnder(const std::string& path) const {
    return "the file: " + path + " is not under the basePath: " + base().string();
  }

  testing_support::TempDir tmp_;
  std::stop_source stop_;
  FakeMetrics metrics_;
  WaitGroup wg_;
  testing_support::FakeClock clock_;
};

// Two folder levels are created; the folder check asserts only that group and other lack write
// (mask 0022). The test also checks that no .tmp file is left, that the client ID is stamped and
// that both metrics are recorded.
TEST_F(ExecutorConfigSetterTest, WritesANewFileWithMode0644AndMakesItsFolders) {
  auto crp = run(in("components/new/deeper/conf.json"), "{\"a\":1}");
  EXPECT_EQ(crp.error, "");
  EXPECT_EQ(tmp_.ReadFile("base/components/new/deeper/conf.json"), "{\"a\":1}");
  EXPECT_EQ(modeOf(base() / "components/new/deeper/conf.json"), 0644u);
  EXPECT_EQ(modeOf(base() / "components/new") & 0022, 0u);
  EXPECT_FALSE(stdfs::exists(base() / "components/new/deeper/conf.json.tmp"));
  EXPECT_EQ(crp.clientID, "c1");
  EXPECT_EQ(metrics_.counts["setConfig.success"], 1);
  EXPECT_EQ(metrics_.counts.count("setConfig.accumulatedRunTimeInSecond"), 1u);
}

// The existing .bak is overwritten with the current file, so only one previous version is kept;
// the owner-only 0600 mode carries over to the new file instead of the 0644 a new file gets.
TEST_F(ExecutorConfigSetterTest, KeepsOneBackupAndTheOldModeOfASecretFile) {
  tmp_.WriteFile("base/components/x/app.yaml", "old: 1\n");
  tmp_.WriteFile("base/components/x/app.yaml.bak", "older: 0\n");
  stdfs::permissions(base() / "components/x/app.yaml",
                     stdfs::perms::owner_read | stdfs::perms::owner_write);
  auto crp = run(in("components/x/app.yaml"), "new: 2\n");
  EXPECT_EQ(crp.error, "");
  EXPECT_EQ(tmp_.ReadFile("base/components/x/app.yaml"), "new: 2\n");
  EXPECT_EQ(tmp_.ReadFile("base/components/x/app.yaml.bak"), "old: 1\n");
  EXPECT_EQ(modeOf(base() / "components/x/app.yaml"), 0600u);
}

TEST_F(ExecutorConfigSetterTest, AnEmptyContentWritesAnEmptyFile) {
  auto crp = run(in("components/x/empty.txt"), "");
  EXPECT_EQ(crp.error, "");
  EXPECT_TRUE(stdfs::exists(base() / "components/x/empty.txt"));
  EXPECT_EQ(stdfs::file_size(base() / "components/x/empty.txt"), 0u);
}

// One refusal input and the error text it must produce.
struct RefusalCase {
  std::string path;  // relative to the temp folder when it does not start with "/"
  std::string want;  // "" means notUnder(path)
};

// The links cover a folder leaving the base, a folder alias that stays inside it, a dangling final
// link and a final link to an existing outside file. Every case must fail, count one failure and
// write nothing.
TEST_F(ExecutorConfigSetterTest, RefusesBadPathsWithTheirMessages) {
  stdfs::create_directory_symlink(tmp_.path() / "outside", base() / "components/out");
  stdfs::create_directory_symlink(base() / "components/x", base() / "components/alias");
  stdfs::create_symlink(tmp_.path() / "outside/planted.json", base() / "components/x/dangle.json");
  stdfs::create_symlink(tmp_.path() / "outside/f.json", base() / "components/x/final.json");
  tmp_.WriteFile("outside/f.json", "theirs");
  const std::string b = base().string();
  // The not-under-base text covers absolute paths elsewhere, .. and . segments, a missing
  // separator after the base, a relative path, any link on the way and an embedded NUL (the
  // 25-byte length keeps the \0.txt tail). The last five cases have their own messages; extensions
  // are matched case-sensitively and a name with no dot has an empty extension.
  const RefusalCase cases[] = {
      {"/etc/agent.json", ""},
      {b + "/../outside/x.json", ""},
      {b + "x/y.json", ""},
      {"components/x/rel.json", ""},
      {b + "/components/out/x.json", ""},
      {b + "/components/out/new/x.json", ""},
      {b + "/components/out/../x/ok.json", ""},
      {b + "/components/x/./x.json", ""},
      {b + "/components/alias/x.json", ""},
      {b + "/components/x/dangle.json", ""},
      {b + "/components/x/final.json", ""},
      {b + std::string("/components/x/a.json\0.txt", 25), ""},
      {b + "/components/x/", "empty fileName is not allowed"},
      {b + "/components/x/a.JSON", "invalid file extension: .JSON"},
      {b + "/components/x/a.sh", "invalid file extension: .sh"},
      {b + "/components/x/noext", "invalid file extension: "},
      {"", "path is not defined"},
  };
  for (const auto& c : cases) {
    // Cleared each round, so the fail count reflects this case only.
    metrics_.counts.clear();
    auto crp = run(c.path, "pwned");
    EXPECT_EQ(crp.error, c.want.empty() ? notUnder(c.path) : c.want) << c.path;
    EXPECT_EQ(metrics_.counts["setConfig.fail"], 1) << c.path;
  }
  // None of the outside targets was created or changed, and the .. case did not write inside the
  // base either.
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "outside/x.json"));
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "outside/new"));
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "outside/planted.json"));
  EXPECT_EQ(tmp_.ReadFile("outside/f.json"), "theirs");
  EXPECT_FALSE(stdfs::exists(base() / "components/x/ok.json"));
}

// Only a whole segment of .. is refused; a name that merely starts with two dots is written
// normally.
TEST_F(ExecutorConfigSetterTest, ADotDotLookingNameIsAnOrdinaryFile) {
  auto crp = run(in("components/x/..data.json"), "{}");
  EXPECT_EQ(crp.error, "");
  EXPECT_EQ(tmp_.ReadFile("base/components/x/..data.json"), "{}");
}

// Opening a FIFO for writing would wait for a reader; the test completing shows the non-regular
// file is refused without hanging.
TEST_F(ExecutorConfigSetterTest, AFifoTargetIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((base() / "components/x/pipe.json").c_str(), 0600), 0);
  auto crp = run(in("components/x/pipe.json"), "{}");
  EXPECT_EQ(crp.error, "the file: " + in("components/x/pipe.json") + " is not a regular file");
}

// Replace fails after the temp file is written. The error chains the WriteFile, atomic and rename
// texts, the old content stays, and the .tmp file is removed.
TEST_F(ExecutorConfigSetterTest, AFailedWriteLeavesTheTargetWhole) {
  tmp_.WriteFile("base/components/x/app.json", "old");
  common::fs::ChmodFunc chmod;
  NeverReplace replace;
  common::fs::FsAtomicProvider writer(chmod, replace, clock_);
  const std::string path = in("components/x/app.json");
  auto crp = run(path, "new", &writer);
  EXPECT_EQ(crp.error, "WriteFile to " + path + " failed: atomic: cannot replace \"" + path +
                           "\" with tempfile \"" + path + ".tmp\": rename: device busy");
  EXPECT_EQ(tmp_.ReadFile("base/components/x/app.json"), "old");
  EXPECT_FALSE(stdfs::exists(base() / "components/x/app.json.tmp"));
  EXPECT_EQ(metrics_.counts["setConfig.fail"], 1);
}

// With no setConfigData at all, the call still returns ok, carries the nil message and counts one
// failure.
TEST_F(ExecutorConfigSetterTest, NoItemIsAFailure) {
  auto ex = make();
  packet::CommandRequestPacket crp;
  crp.command = std::string(packet::kCommandSetConfig);
  ASSERT_TRUE(ex.ExecuteIncomingCRP(crp).ok());
  EXPECT_EQ(crp.error, "crp.setConfigData is nil");
  EXPECT_EQ(metrics_.counts["setConfig.fail"], 1);
}

// A packet for another command gets no error text and records no metric.
TEST_F(ExecutorConfigSetterTest, OtherCommandsAreLeftAlone) {
  auto ex = make();
  packet::CommandRequestPacket crp;
  crp.command = std::string(packet::kCommandOSqueryRunQuery);
  ASSERT_TRUE(ex.ExecuteIncomingCRP(crp).ok());
  EXPECT_EQ(crp.error, "");
  EXPECT_TRUE(metrics_.counts.empty());
}

}  // namespace
}  // namespace brantle::setconfig
