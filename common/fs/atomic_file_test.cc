/*
 * Checks FsAtomicProvider on a real temporary folder. The rename step is a wrapper that fails a
 * chosen number of times before calling renameat, and the permission step can be made to fail
 * every time. A FakeClock records the pauses between rename tries instead of waiting. Each test
 * builds its own writer from these parts, then inspects the folder: the content, the mode, the
 * absence of "conf.yaml.tmp" and the exact error text.
 */
#include "common/fs/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/fs/unique_fd.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace common::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Fails the first `failures` calls with a "device busy" error naming both files, then renames for
// real. `calls` counts every try, failed or not, so tests can check how many tries were made.
class FailingReplace final : public ReplaceFileProvider {
 public:
  explicit FailingReplace(int failures) : failures_(failures) {}
  Status ReplaceFile(int dirFd, const std::string& source, const std::string& dest) override {
    ++calls;
    if (calls <= failures_) return Error("rename " + source + " " + dest + ": device busy");
    return real_.ReplaceFile(dirFd, source, dest);
  }
  int calls = 0;

 private:
  int failures_;
  fsReplaceFileProvider real_;
};

// Refuses every Chmod, to show that the writer stops before renaming and removes its temporary
// file.
class FailingChmod final : public Chmodder {
 public:
  Status Chmod(int, const std::string& name, mode_t) override {
    return Error("chmod " + name + ": operation not permitted");
  }
};

// Permission bits of `p`, read without following a link. The 07777 mask also keeps the setuid,
// setgid and sticky bits, so 0600 means exactly those bits and no others.
mode_t modeOf(const stdfs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every test writes "conf.yaml" in a fresh temporary folder, and the FakeClock makes the pauses
// between retries instant.
class AtomicFileTest : public ::testing::Test {
 protected:
  stdfs::path target() const { return tmp_.path() / "conf.yaml"; }
  testing_support::TempDir tmp_;
  testing_support::FakeClock clock_;
  ChmodFunc chmod_;
};

TEST_F(AtomicFileTest, WritesANewFileWithMode0600AndNoTempLeft) {
  FailingReplace replace(0);
  FsAtomicProvider w(chmod_, replace, clock_);
  ASSERT_TRUE(w.WriteFile(target().string(), "a: 1\n").ok());
  EXPECT_EQ(tmp_.ReadFile("conf.yaml"), "a: 1\n");
  EXPECT_EQ(modeOf(target()), 0600u);
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "conf.yaml.tmp"));
}

TEST_F(AtomicFileTest, ReplacesAnExistingFile) {
  tmp_.WriteFile("conf.yaml", "old old old old\n");
  FailingReplace replace(0);
  FsAtomicProvider w(chmod_, replace, clock_);
  ASSERT_TRUE(w.WriteFile(target().string(), "new\n").ok());
  EXPECT_EQ(tmp_.ReadFile("conf.yaml"), "new\n");
}

// A link planted at the temporary name must be removed, not written through: the file it points at
// keeps its text and the target ends up a regular file.
TEST_F(AtomicFileTest, APlantedTempLinkIsRemovedNotFollowed) {
  tmp_.WriteFile("victim.txt", "keep me");
  stdfs::create_symlink(tmp_.path() / "victim.txt", tmp_.path() / "conf.yaml.tmp");
  FailingReplace replace(0);
  FsAtomicProvider w(chmod_, replace, clock_);
  ASSERT_TRUE(w.WriteFile(target().string(), "new").ok());
  EXPECT_EQ(tmp_.ReadFile("victim.txt"), "keep me");
  EXPECT_EQ(tmp_.ReadFile("conf.yaml"), "new");
  EXPECT_FALSE(stdfs::is_symlink(target()));
}

// Two failures and then a success give three tries, with a pause after each of the two failures.
TEST_F(AtomicFileTest, RetriesTheRenameAndSucceedsOnTheThirdTry) {
  FailingReplace replace(2);
  FsAtomicProvider w(chmod_, replace, clock_);
  ASSERT_TRUE(w.WriteFile(target().string(), "x").ok());
  EXPECT_EQ(replace.calls, 3);
  EXPECT_EQ(clock_.Sleeps().size(), 2u);
  EXPECT_EQ(tmp_.ReadFile("conf.yaml"), "x");
}

// 100 failures outlast the 4 tries. Each failed try, the last one included, is followed by a
// 1-second pause, so 4 pauses are recorded. The message wraps the last rename error, whose file
// names are relative to the folder.
TEST_F(AtomicFileTest, GivesUpAfterFourTriesAndLeavesTheTargetAndNoTemp) {
  tmp_.WriteFile("conf.yaml", "old");
  FailingReplace replace(100);
  FsAtomicProvider w(chmod_, replace, clock_);
  Status st = w.WriteFile(target().string(), "new");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(replace.calls, 4);
  ASSERT_EQ(clock_.Sleeps().size(), 4u);
  for (auto d : clock_.Sleeps()) EXPECT_EQ(d, std::chrono::nanoseconds(1s));
  const std::string t = target().string();
  EXPECT_EQ(st.error().message(), "atomic: cannot replace \"" + t + "\" with tempfile \"" + t +
                                      ".tmp\": rename conf.yaml.tmp conf.yaml: device busy");
  EXPECT_EQ(tmp_.ReadFile("conf.yaml"), "old");
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "conf.yaml.tmp"));
}

// The chmod failure comes before any rename, so replace.calls stays 0.
TEST_F(AtomicFileTest, APermissionFailureLeavesNothing) {
  FailingReplace replace(0);
  FailingChmod chmod;
  FsAtomicProvider w(chmod, replace, clock_);
  Status st = w.WriteFile(target().string(), "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("atomic: cannot set permissions on tempfile \"", 0), 0u);
  EXPECT_FALSE(stdfs::exists(target()));
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "conf.yaml.tmp"));
  EXPECT_EQ(replace.calls, 0);
}

// A missing folder is reported under the temp-file creation step, carrying an "open" system error.
TEST_F(AtomicFileTest, AMissingFolderFailsAtCreate) {
  FailingReplace replace(0);
  FsAtomicProvider w(chmod_, replace, clock_);
  Status st = w.WriteFile((tmp_.path() / "none/conf.yaml").string(), "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("atomic: cannot create temp file: open ", 0), 0u)
      << st.error().message();
}

// uid and gid are the test's own effective ids, so keeping that owner needs no privilege. The
// requested 0640 must replace the default 0600.
TEST_F(AtomicFileTest, WriteFileAtKeepsTheRequestedMode) {
  FailingReplace replace(0);
  FsAtomicProvider w(chmod_, replace, clock_);
  UniqueFd dir(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY));
  AtomicWriteOptions opts;
  opts.mode = 0640;
  opts.uid = ::geteuid();
  opts.gid = ::getegid();
  ASSERT_TRUE(w.WriteFileAt(dir.get(), "conf.yaml", target().string(), "x", opts).ok());
  EXPECT_EQ(modeOf(target()), 0640u);
}

}  // namespace
}  // namespace common::fs
