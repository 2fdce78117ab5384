/*
 * Tests the checksum cache against a temporary folder and a fake clock, with the sweep thread off
 * unless a test asks for it. Entry ages are set by rewriting a file's mtime relative to the fake
 * clock's now, since the cache reads age from mtime. The tests cover folder and file modes, the
 * TTL boundary, name rules, the byte budget across start, Put and Remove, cleanup of crashed
 * writes, damaged entries and the timed sweep.
 */
#include "brantle/scriptcache/file_ttl_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "brantle/sigverify/command_data_verifier.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace brantle::scriptcache {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

class CacheTest : public ::testing::Test {
 protected:
  // Sweep defaults to off, so tests call SweepOnce themselves and no background thread races them.
  std::unique_ptr<ChecksumFileTTLCache> Make(int64_t maxBytes = kDefaultMaxCacheSizeBytes,
                                             bool sweep = false) {
    auto c = ChecksumFileTTLCache::New(
        {.directory = dir(), .maxCacheSizeBytes = maxBytes, .startSweep = sweep}, clock_);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }
  std::string dir() const { return (tmp_.path() / "cache").string(); }
  // An entry written `age` ago on the fake clock.
  std::string Aged(ChecksumFileTTLCache& c, const std::string& data, seconds age) {
    const auto sum = sigverify::Sha256Hex(data);
    EXPECT_TRUE(c.Put(sum, data));
    const auto when = clock_.Now() - age;
    // Backdates the mtime that Put stamped, so the entry reads as `age` old on the fake clock.
    fs::last_write_time(
        dir() + "/" + sum,
        fs::file_time_type::clock::from_sys(time_point_cast<fs::file_time_type::duration>(when)));
    return sum;
  }
  testing_support::TempDir tmp_;
  testing_support::FakeClock clock_;
};

TEST_F(CacheTest, FolderAndEntriesAreOwnerOnly) {
  auto c = Make();
  const auto sum = sigverify::Sha256Hex("echo");
  ASSERT_TRUE(c->Put(sum, "echo"));
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir() + "/" + sum).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto got = c->Get(sum);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "echo");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(CacheTest, TtlBoundary) {
  auto c = Make();
  // One second under the TTL is still readable; exactly the TTL is expired because Get compares
  // with >=.
  const auto young = Aged(*c, "young", seconds(kDefaultTTL) - seconds(1));
  const auto old = Aged(*c, "old", kDefaultTTL);
  EXPECT_TRUE(c->Get(young));
  auto got = c->Get(old);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cached entry is expired");
  // Get reports expiry but leaves the file for the sweep.
  EXPECT_TRUE(fs::exists(dir() + "/" + old));
}

TEST_F(CacheTest, MissingEntryIsLogged) {
  testing_support::LogCapture logs;
  auto c = Make();
  EXPECT_FALSE(c->Get(sigverify::Sha256Hex("nothing")));
  EXPECT_TRUE(logs.Contains("could not retrieve file from cache: "));
  // A traversal name fails the name check before any filesystem access.
  EXPECT_FALSE(c->Get("../../etc/passwd"));
}

TEST_F(CacheTest, NameMustBeTheLowerCaseChecksum) {
  auto c = Make();
  std::string upper = sigverify::Sha256Hex("x");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Upper-case hex, the checksum of other data and a path each fail Put's checksum check.
  for (const auto& name : {upper, sigverify::Sha256Hex("y"), std::string("../x")}) {
    auto st = c->Put(name, "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "filename must be the checksum of the data to be cached");
  }
}

// With a budget of 100: 101 bytes are refused, 100 bytes leave 0, storing the same entry again
// reserves nothing, and removing it refunds all 100.
TEST_F(CacheTest, SpaceBudget) {
  auto c = Make(100);
  const std::string big(101, 'a');
  auto st = c->Put(sigverify::Sha256Hex(big), big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "not enough space left in cache");
  const std::string fits(100, 'b');
  ASSERT_TRUE(c->Put(sigverify::Sha256Hex(fits), fits));
  EXPECT_EQ(c->FreeSpace(), 0);
  EXPECT_TRUE(c->Put(sigverify::Sha256Hex(fits), fits));  // same content: no space test
  EXPECT_EQ(c->FreeSpace(), 0);
  ASSERT_TRUE(c->Remove(dir() + "/" + sigverify::Sha256Hex(fits)));
  EXPECT_EQ(c->FreeSpace(), 100);
  EXPECT_FALSE(c->Remove("/etc/passwd"));
}

TEST_F(CacheTest, OverfullFolderAtStartRefusesUntilSweepFreesSpace) {
  fs::create_directories(dir());
  {
    // Written under a 1 MiB budget and backdated 40 days, past the default TTL.
    auto seed = Make(1 << 20);
    Aged(*seed, std::string(150, 'o'), seconds(40 * 86400));
  }
  auto c = Make(100);
  // start() counts the 150-byte file against a budget of 100, giving -50, so even a 1-byte Put is
  // refused.
  EXPECT_EQ(c->FreeSpace(), -50);
  EXPECT_FALSE(c->Put(sigverify::Sha256Hex("z"), "z"));
  // The sweep removes the expired entry and refunds 150, bringing the budget to 100.
  c->SweepOnce();
  EXPECT_EQ(c->FreeSpace(), 100);
  EXPECT_TRUE(c->Put(sigverify::Sha256Hex("z"), "z"));
}

TEST_F(CacheTest, TempFilesOfACrashedWriteAreSweptAtStart) {
  fs::create_directories(dir());
  // A name Put itself writes, with a PID suffix, so start() deletes it; the 10-byte other file
  // stays and is counted, leaving 90.
  const std::string temp = dir() + "/." + sigverify::Sha256Hex("x") + ".tmp4242";
  std::ofstream(temp) << std::string(60, 't');
  const std::string other = dir() + "/.notes.tmp1";
  std::ofstream(other) << std::string(10, 'n');
  auto c = Make(100);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::exists(other)) << "not a name the cache writes";
  EXPECT_EQ(c->FreeSpace(), 90);
}

TEST_F(CacheTest, DamagedEntryIsRemovedOnRead) {
  auto c = Make();
  const auto sum = sigverify::Sha256Hex("echo hi");
  ASSERT_TRUE(c->Put(sum, "echo hi"));
  { std::ofstream(dir() + "/" + sum, std::ios::trunc) << "rm -rf"; }
  fs::last_write_time(dir() + "/" + sum,
                      fs::file_time_type::clock::from_sys(
                          time_point_cast<fs::file_time_type::duration>(clock_.Now())));
  EXPECT_FALSE(c->Get(sum));
  EXPECT_FALSE(fs::exists(dir() + "/" + sum));
  // The removal refunded the space and freed the name, so the entry can be stored again.
  EXPECT_TRUE(c->Put(sum, "echo hi"));
}

TEST_F(CacheTest, SweepDeletesOnlyExpiredEntriesEachTick) {
  auto c0 = Make();
  const auto a = Aged(*c0, "a", seconds(40 * 86400));
  const auto b = Aged(*c0, "b", seconds(35 * 86400));
  const auto d = Aged(*c0, "d", seconds(10 * 86400));
  c0.reset();

  std::promise<void> twoTicks;
  std::atomic<int> ticks{0};
  std::atomic<bool> release{false};
  // The hook counts sleeps: the first two each come before a sweep, and the third signals the test
  // and blocks until release, so the checks see the folder after exactly two sweeps.
  clock_.SetOnSleep([&](nanoseconds n) {
    EXPECT_EQ(n, duration_cast<nanoseconds>(kDefaultCheckExpirationInterval));
    if (++ticks == 3) {
      twoTicks.set_value();
      while (!release) std::this_thread::yield();
    }
  });
  // With 40-, 35- and 10-day entries and the default TTL, the first two go and the third stays.
  auto c = Make(kDefaultMaxCacheSizeBytes, true);
  twoTicks.get_future().wait();  // two sweeps have run; the third waits
  EXPECT_FALSE(fs::exists(dir() + "/" + a));
  EXPECT_FALSE(fs::exists(dir() + "/" + b));
  EXPECT_TRUE(fs::exists(dir() + "/" + d));
  // Released before reset, so the blocked sleep can return and the destructor's join can finish.
  release = true;
  c.reset();  // stops and joins the sweep
  clock_.SetOnSleep(nullptr);
}

TEST_F(CacheTest, UncreatableFolderIsAnError) {
  // A regular file where a parent folder must go makes create_directories fail.
  tmp_.WriteFile("file", "x");
  auto c =
      ChecksumFileTTLCache::New({.directory = (tmp_.path() / "file" / "cache").string()}, clock_);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("Could Not Create Cache Directory"), std::string::npos);
}

}  // namespace
}  // namespace brantle::scriptcache
