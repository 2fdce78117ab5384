#include "ferrow/file_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ferrow/exit_error.h"
#include "testing/temp_dir.h"

namespace ferrow {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileSet, WritesEachWithItsModeReplacingOldFiles) {
  testing_support::TempDir dir;
  dir.WriteFile("client.key", "old key");
  chmod((dir.path() / "client.key").c_str(), 0644);
  const std::string folder = dir.path().string() + "/";
  ASSERT_TRUE(WriteFileSet(folder, {{"cafile.pem", "CA", 0700}, {"client.key", "KEY", 0600}}).ok());
  EXPECT_EQ(dir.ReadFile("cafile.pem"), "CA");
  EXPECT_EQ(dir.ReadFile("client.key"), "KEY");
  EXPECT_EQ(ModeOf(dir.path() / "client.key"), 0600u) << "an old, wider mode is not kept";
  EXPECT_EQ(ModeOf(dir.path() / "cafile.pem"), 0700u);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"cafile.pem", "client.key"}));
}

TEST(WriteFileSet, AFailedWriteLeavesTheOldSetAndNoTempFiles) {
  testing_support::TempDir dir;
  dir.WriteFile("cafile.pem", "old CA");
  // A folder in the way of one target makes its rename fail after the temp files are written.
  fs::create_directories(dir.path() / "client.crt" / "busy");
  const std::string folder = dir.path().string() + "/";
  auto st = WriteFileSet(folder, {{"cafile.pem", "CA", 0700}, {"client.crt", "CRT", 0700}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ExitStatusOf(st.error()), 4);
  EXPECT_EQ(st.error().message().rfind("Unable to write config file:\n", 0), 0u);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"cafile.pem", "client.crt"}));
  EXPECT_EQ(dir.ReadFile("cafile.pem"), "old CA");
}

TEST(WriteFileSet, AFailedRenameRemovesNewFilesThatHadNoOldOne) {
  testing_support::TempDir dir;
  fs::create_directories(dir.path() / "client.crt" / "busy");
  const std::string folder = dir.path().string() + "/";
  auto st = WriteFileSet(folder, {{"cafile.pem", "CA", 0700}, {"client.crt", "CRT", 0700}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"client.crt"}));
}

TEST(WriteFileSet, AnOldFileThatCannotBeKeptStopsTheWriteBeforeAnyReplace) {
  testing_support::TempDir dir;
  dir.WriteFile("cafile.pem", "old CA");
  // The name that would keep the old file is taken by a folder, and a later rename fails.
  dir.WriteFile(".cafile.pem.old/busy", "");
  fs::create_directories(dir.path() / "client.crt" / "busy");
  const std::string folder = dir.path().string() + "/";
  auto st = WriteFileSet(folder, {{"cafile.pem", "CA", 0700}, {"client.crt", "CRT", 0700}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ExitStatusOf(st.error()), 4);
  EXPECT_EQ(dir.ReadFile("cafile.pem"), "old CA");
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{".cafile.pem.old", "cafile.pem", "client.crt"}));
}

TEST(WriteFileSet, MissingFolderIsAWriteFailure) {
  auto st = WriteFileSet("/nonexistent-folder-for-ferrow/", {{"a", "b", 0600}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ExitStatusOf(st.error()), 4);
}

TEST(WriteFileSet, RefusesParentSteps) {
  testing_support::TempDir dir;
  const std::string folder = dir.path().string() + "/sub/../";
  auto st = WriteFileSet(folder, {{"a", "b", 0600}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ExitStatusOf(st.error()), 3);
  EXPECT_EQ(st.error().message(), "Only absolute path is accepted.");
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(OutputFolder, GivenMissingAndWorkingDirectory) {
  testing_support::TempDir dir;
  auto given = OutputFolder(dir.path().string());
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(*given, dir.path().string() + "/");
  auto trailing = OutputFolder(dir.path().string() + "/");
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(*trailing, dir.path().string() + "//");
  auto missing = OutputFolder((dir.path() / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ExitStatusOf(missing.error()), 1);
  EXPECT_EQ(missing.error().message(), "Path does not exist: " + (dir.path() / "nope/").string());
  auto cwd = OutputFolder("");
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(*cwd, fs::current_path().string() + "/");
}

}  // namespace
}  // namespace ferrow
