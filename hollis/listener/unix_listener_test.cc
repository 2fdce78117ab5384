/*
 * Tests createUnixSocketListener and CreateSingleAppLock on real files in a temporary directory.
 * The listener tests check that the socket has mode 0600 and accepts connections, that a stale
 * socket, a file or a folder tree at the path is replaced, that a failed removal is logged and
 * returned, and that an overlong path is refused. The lock tests check that a second lock fails
 * while the first is held, that the lock returns once the descriptor closes, and that a missing
 * folder fails.
 */
#include "hollis/listener/unix_listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/layout/hollis_path_config.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace hollis::listener {
namespace {

namespace fs = std::filesystem;

bool CanConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // strncpy keeps the last byte of the zeroed sun_path free for the terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

TEST(UnixListenerTest, ListensOwnerOnly) {
  testing_support::TempDir dir;
  std::string path = (dir.path() / "s.sock").string();
  auto fd = createUnixSocketListener(path);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Masking with 0777 keeps only the permission bits, dropping the socket type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(CanConnect(path));
}

TEST(UnixListenerTest, RemovesWhateverIsInTheWay) {
  testing_support::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> leave;
  };
  const std::vector<Case> cases = {
      {"stale socket",
       [](const fs::path& p) { ASSERT_TRUE(createUnixSocketListener(p.string()).ok()); }},
      {"regular file", [&dir](const fs::path& p) { dir.WriteFile(p.filename().string(), "x"); }},
      {"folder tree",
       [&dir](const fs::path& p) { dir.WriteFile(p.filename().string() + "/a/b", "x"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir.path() / ("in" + std::to_string(++n) + ".sock");
    c.leave(path);
    // symlink_status checks that the entry itself exists without following it.
    ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
    auto fd = createUnixSocketListener(path.string());
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    EXPECT_TRUE(fs::is_socket(path));
    EXPECT_TRUE(CanConnect(path.string()));
  }
}

TEST(UnixListenerTest, FailsWhenTheRemovalFails) {
  // Root ignores directory permissions, so the removal would not fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root removes anything";
  testing_support::TempDir dir;
  dir.WriteFile("locked/in.sock/x", "x");
  // With no write permission on "locked", the entries inside it cannot be removed.
  fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  testing_support::LogCapture logs;
  auto fd = createUnixSocketListener((dir.path() / "locked/in.sock").string());
  // Write permission is restored before the asserts so the temporary directory can still be
  // cleaned up.
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(logs.Contains("Failed to remove socket file: " + fd.error().message()));
}

TEST(UnixListenerTest, RefusesAPathTooLongForASocket) {
  // 125 characters, more than sun_path can hold.
  auto fd = createUnixSocketListener("/tmp/" + std::string(120, 'x'));
  ASSERT_FALSE(fd.ok());
  EXPECT_NE(fd.error().message().find("socket path too long"), std::string::npos);
}

TEST(SingleAppLockTest, SecondLockFailsWhileTheFirstIsHeld) {
  testing_support::TempDir dir;
  auto paths = common::layout::NewHollisPathConfig(dir.path().string());
  // open() creates the lock file but not the folder it lives in.
  fs::create_directories(paths.HollisCommonFolder);
  {
    auto first = CreateSingleAppLock(paths);
    ASSERT_TRUE(first.ok()) << first.error().message();
    // flock locks conflict between separate opens of the same file even within one process.
    auto second = CreateSingleAppLock(paths);
    EXPECT_FALSE(second.ok());
  }
  // The kernel drops the lock with the descriptor.
  auto again = CreateSingleAppLock(paths);
  EXPECT_TRUE(again.ok());
  EXPECT_TRUE(fs::is_regular_file(paths.LockFile));
}

TEST(SingleAppLockTest, FailsWithoutTheCommonFolder) {
  testing_support::TempDir dir;
  auto paths = common::layout::NewHollisPathConfig((dir.path() / "nowhere").string());
  EXPECT_FALSE(CreateSingleAppLock(paths).ok());
}

}  // namespace
}  // namespace hollis::listener
