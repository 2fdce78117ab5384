/*
 * Tests ReplaceFile and Copy against real files in a temporary folder. FaultyOs wraps RealOsFuncs
 * so a test can refuse temporary-file creation or the rename, and it records removals and folder
 * flushes. A RecordingLogger captures the log lines, so tests can count chunked reads and check
 * messages. Most tests check the target's bytes, its mode, and that no temporary file is left.
 */
#include "skelmer/files/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "skelmer/testing/recording_logger.h"
#include "testing/temp_dir.h"

namespace skelmer {
namespace {

namespace fs = std::filesystem;
using testing::RecordingLogger;
using testing_support::TempDir;

// Only the permission, set-ID and sticky bits, to compare with octal modes.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sorted, so comparisons do not depend on directory order; a leftover "bootstrap-update…" file
// would show up here.
std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Real file functions with one operation made to fail, and a record of the calls.
class FaultyOs final : public OsFuncs {
 public:
  common::Result<std::unique_ptr<FileFuncs>> CreateTemp(const std::string& dir,
                                                        const std::string& pattern) override {
    // The refusal comes before any file exists, so there is nothing to clean up.
    if (failCreate) return common::Error("create refused");
    return real.CreateTemp(dir, pattern);
  }
  common::Result<std::unique_ptr<FileFuncs>> Open(const std::string& path) override {
    return real.Open(path);
  }
  common::Status Remove(const std::string& path) override {
    removed.push_back(path);
    return real.Remove(path);
  }
  common::Status Rename(const std::string& from, const std::string& to) override {
    if (failRename) return common::Error("rename refused");
    return real.Rename(from, to);
  }
  common::Status SyncFolder(const std::string& dir) override {
    synced.push_back(dir);
    return real.SyncFolder(dir);
  }

  // Public, so tests can set the flags and read the records directly.
  RealOsFuncs real;
  bool failCreate = false;
  bool failRename = false;
  std::vector<std::string> removed;
  std::vector<std::string> synced;
};

// `reads` is the expected number of "Read " log lines, one per ReadAt call.
struct SizeCase {
  std::size_t size;
  int reads;
};

TEST(ReplaceFile, CopiesEverySizeAndLogsEachChunk) {
  // Sizes around the 8192-byte chunk: 0 and 8191 end in one short read; 8192 needs a full read
  // plus an empty one, giving 2; 8193 gives 2; 3 × 8192 + 5 gives three full reads plus one short
  // one, 4 in all.
  const std::vector<SizeCase> cases = {{0, 1},    {1, 1},    {8191, 1},
                                       {8192, 2}, {8193, 2}, {3 * 8192 + 5, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    std::string content(c.size, '\0');
    // A byte pattern that varies with position, so misplaced chunks change the content.
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7);
    auto source = dir.WriteFile("release/bootstrap", content);
    auto target = dir.WriteFile("tq_agent", "old");
    RecordingLogger log;
    FaultyOs os;
    ASSERT_TRUE(ReplaceFile(log, os, source, target, 0700).ok());
    EXPECT_EQ(dir.ReadFile("tq_agent"), content);
    EXPECT_EQ(ModeOf(target), 0700u);
    // Only the two original entries remain, which shows the temporary file was renamed away.
    EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"release", "tq_agent"}));
    EXPECT_EQ(log.Count("Read "), c.reads);
    // Exactly one folder flush, on the target's folder.
    EXPECT_EQ(os.synced, (std::vector<std::string>{dir.path().string()}));
    EXPECT_TRUE(log.Contains("Temp Dir: " + dir.path().string()));
    EXPECT_TRUE(log.Contains("Renamed \""));
  }
}

TEST(ReplaceFile, AnEmptySourceReadsZeroBytesOnceAndWritesNothing) {
  TempDir dir;
  auto source = dir.WriteFile("bootstrap", "");
  auto target = dir.WriteFile("tq_agent", "old");
  RecordingLogger log;
  RealOsFuncs os;
  ASSERT_TRUE(ReplaceFile(log, os, source, target).ok());
  EXPECT_TRUE(log.Contains("Read 0 bytes from " + source.string() + " at offset 0"));
  EXPECT_FALSE(log.Contains("Wrote "));
  EXPECT_EQ(dir.ReadFile("tq_agent"), "");
  // Without a mode argument the default 0600 applies.
  EXPECT_EQ(ModeOf(target), 0600u);
}

TEST(ReplaceFile, AFailedRenameLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  auto source = dir.WriteFile("bootstrap", "new");
  auto target = dir.WriteFile("tq_agent", "old");
  RecordingLogger log;
  FaultyOs os;
  os.failRename = true;
  auto st = ReplaceFile(log, os, source, target);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "rename refused");
  EXPECT_EQ(dir.ReadFile("tq_agent"), "old");
  EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"bootstrap", "tq_agent"}));
  // The single removal is the temporary file, and the log line names it.
  ASSERT_EQ(os.removed.size(), 1u);
  EXPECT_TRUE(log.Contains("Failed to rename \"" + os.removed[0] + "\" to \"" + target.string() +
                           "\": rename refused"));
}

TEST(ReplaceFile, AMissingSourceLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  auto target = dir.WriteFile("tq_agent", "old");
  RecordingLogger log;
  FaultyOs os;
  const std::string source = (dir.path() / "missing").string();
  ASSERT_FALSE(ReplaceFile(log, os, source, target).ok());
  EXPECT_TRUE(log.Contains("Failed to open " + source + " file: open " + source +
                           ": no such file or directory"));
  // The temporary file created before the open failed is gone again.
  EXPECT_EQ(FilesIn(dir.path()), (std::vector<std::string>{"tq_agent"}));
  EXPECT_EQ(dir.ReadFile("tq_agent"), "old");
}

TEST(ReplaceFile, ATemporaryFileThatCannotBeCreatedIsLogged) {
  TempDir dir;
  auto source = dir.WriteFile("bootstrap", "new");
  auto target = dir.WriteFile("tq_agent", "old");
  RecordingLogger log;
  FaultyOs os;
  os.failCreate = true;
  ASSERT_FALSE(ReplaceFile(log, os, source, target).ok());
  EXPECT_TRUE(log.Contains("Failed to create temp file: create refused"));
  EXPECT_EQ(dir.ReadFile("tq_agent"), "old");
}

TEST(RealFileFuncs, CloseWithoutAFileIsAnInvalidArgument) {
  TempDir dir;
  RealOsFuncs os;
  auto f = os.CreateTemp(dir.path().string(), "x");
  ASSERT_TRUE(f.ok());
  // The name is "<dir>/x" followed by a random number, created 0600.
  EXPECT_TRUE((*f)->Name().starts_with(dir.path().string() + "/x"));
  EXPECT_EQ(ModeOf((*f)->Name()), 0600u);
  ASSERT_TRUE((*f)->Close().ok());
  auto again = (*f)->Close();
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("invalid argument"), std::string::npos);
}

TEST(Copy, CopiesAFileWithItsModeOverAnExistingOne) {
  TempDir dir;
  auto source = dir.WriteFile("tq_agent", "binary");
  ::chmod(source.c_str(), 0750);
  auto dest = dir.WriteFile("tq_agent.bak", "a much longer older backup");
  ::chmod(dest.c_str(), 0644);
  // The longer old backup must be cut to the new length, and its mode must change from 0644 to the
  // source's 0750.
  ASSERT_TRUE(Copy(source, dest, false).ok());
  EXPECT_EQ(dir.ReadFile("tq_agent.bak"), "binary");
  EXPECT_EQ(ModeOf(dest), 0750u);
  EXPECT_TRUE(fs::exists(source));
}

TEST(Copy, MovesAFileOnlyAfterTheCopy) {
  TempDir dir;
  auto source = dir.WriteFile("a", "x");
  ASSERT_TRUE(Copy(source, dir.path() / "b", true).ok());
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(dir.ReadFile("b"), "x");
  // The source is gone after the move, so a second move fails at its stat.
  EXPECT_FALSE(Copy(dir.path() / "a", dir.path() / "c", true).ok());
}

TEST(Copy, MergesAFolderIntoAnExistingOneAndMovesIt) {
  TempDir dir;
  dir.WriteFile("src/one", "1");
  dir.WriteFile("src/sub/two", "2");
  dir.WriteFile("dst/keep", "k");
  // Recurses into "sub", keeps the existing "dst/keep", and removes "src" after the merge.
  ASSERT_TRUE(Copy(dir.path() / "src", dir.path() / "dst", true).ok());
  EXPECT_EQ(dir.ReadFile("dst/one"), "1");
  EXPECT_EQ(dir.ReadFile("dst/sub/two"), "2");
  EXPECT_EQ(dir.ReadFile("dst/keep"), "k");
  EXPECT_FALSE(fs::exists(dir.path() / "src"));
}

TEST(Copy, AMissingSourceFails) {
  TempDir dir;
  auto st = Copy(dir.path() / "missing", dir.path() / "x", false);
  ASSERT_FALSE(st.ok());
  // The message carries the errno text after "stat <path>: ".
  EXPECT_NE(st.error().message().find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace skelmer
