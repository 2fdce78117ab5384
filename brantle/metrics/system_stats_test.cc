/*
 * Tests ProcSystemStats against fake proc trees written into a temporary directory. A fake clock's
 * sleep hook rewrites counter files, so the second sample differs from the first. One test reads
 * the real host's /proc. Platform tests write os-release files under a temporary root and check
 * platform, family, version and the /usr/lib fallback.
 */
#include "brantle/metrics/system_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace brantle::metrics {
namespace {

class ProcSystemStatsTest : public ::testing::Test {
 protected:
  // Files written as "proc/..." land under this root.
  std::string root() const { return (dir_.path() / "proc").string(); }
  testing_support::TempDir dir_;
  testing_support::FakeClock clock_;
  std::stop_source stop_;
};

TEST_F(ProcSystemStatsTest, HostCpuOverTheInterval) {
  // First sample: total 1000, busy 200 (user plus system).
  dir_.WriteFile("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
  // The counters move while the reader waits.
  clock_.SetOnSleep([&](std::chrono::nanoseconds) {
    // Second sample: total 1150, busy 300; the 40 in the ninth column is guest time and is not
    // summed, which the expected 100/150 depends on.
    dir_.WriteFile("proc/stat", "cpu  150 0 150 845 5 0 0 0 40 0\ncpu0 1 2 3 4\n");
  });
  ProcSystemStats stats(clock_, root());
  auto cpu = stats.HostCpuPercent(std::chrono::seconds(1), stop_.get_token());
  ASSERT_TRUE(cpu.ok()) << cpu.error().message();
  EXPECT_DOUBLE_EQ(*cpu, 100.0 / 150.0 * 100);
  // Exactly one sleep of the requested length.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1)}));
}

TEST_F(ProcSystemStatsTest, HostCpuIdleAndStopped) {
  // With no sleep hook both samples are equal, so busy does not grow and the result is 0.
  dir_.WriteFile("proc/stat", "cpu  100 0 100 800 0 0 0 0\n");
  ProcSystemStats stats(clock_, root());
  auto cpu = stats.HostCpuPercent(std::chrono::seconds(1), stop_.get_token());
  ASSERT_TRUE(cpu.ok());
  EXPECT_EQ(*cpu, 0);
  // Once a stop is requested, the reading must fail.
  stop_.request_stop();
  EXPECT_FALSE(stats.HostCpuPercent(std::chrono::seconds(1), stop_.get_token()).ok());
  // A first line not labelled "cpu" fails on the first read; a default stop_token can never be
  // stopped, so only the parse can cause the failure.
  dir_.WriteFile("proc/stat", "intr 5\n");
  EXPECT_FALSE(stats.HostCpuPercent(std::chrono::seconds(1), std::stop_token()).ok());
}

TEST_F(ProcSystemStatsTest, MemoryUsesMemAvailable) {
  dir_.WriteFile("proc/meminfo",
                 "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     250 kB\n"
                 "Buffers:           10 kB\nCached:            50 kB\n");
  ProcSystemStats stats(clock_, root());
  auto m = stats.HostMemory();
  ASSERT_TRUE(m.ok()) << m.error().message();
  // MemAvailable (250 kB) is used, not MemFree+Buffers+Cached (160 kB); 1000 kB times 1024 gives
  // the total.
  EXPECT_EQ(m->total, 1024000u);
  EXPECT_EQ(m->available, 256000u);
  EXPECT_EQ(m->used, 768000u);
  EXPECT_DOUBLE_EQ(m->usedPercent, 75.0);

  // Without MemTotal the reading fails.
  dir_.WriteFile("proc/meminfo", "MemFree: 1 kB\n");
  EXPECT_FALSE(stats.HostMemory().ok());
}

TEST_F(ProcSystemStatsTest, OwnProcess) {
  long hz = ::sysconf(_SC_CLK_TCK);
  long page = ::sysconf(_SC_PAGESIZE);
  // The command name holds a space and a ')', so only counting from the last ')' puts utime and
  // stime at fields 14 and 15.
  auto stat = [](long utime, long stime) {
    return "4242 (odd) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " +
           std::to_string(stime) + " 0 0 20 0 3 0 100 1000 25\n";
  };
  dir_.WriteFile("proc/self/stat", stat(10, 5));
  dir_.WriteFile("proc/self/statm", "300 25 10 1 0 50 0\n");
  clock_.SetOnSleep([&](std::chrono::nanoseconds) {
    // Each counter grows by a quarter second of ticks, so half a CPU-second over one second gives
    // 50.
    dir_.WriteFile("proc/self/stat", stat(10 + hz / 4, 5 + hz / 4));
  });
  ProcSystemStats stats(clock_, root());
  auto process = stats.NewProcess();
  ASSERT_TRUE(process.ok()) << process.error().message();
  auto cpu = (*process)->CpuPercent(std::chrono::seconds(1), stop_.get_token());
  ASSERT_TRUE(cpu.ok()) << cpu.error().message();
  EXPECT_NEAR(*cpu, 50.0, 0.01);
  auto rss = (*process)->ResidentBytes();
  ASSERT_TRUE(rss.ok());
  // 25 resident pages from statm.
  EXPECT_EQ(*rss, 25u * static_cast<uint64_t>(page));
}

// The temporary directory has no proc/self/stat, so NewProcess fails before any reading.
TEST_F(ProcSystemStatsTest, MissingProcess) {
  ProcSystemStats stats(clock_, root());
  auto process = stats.NewProcess();
  ASSERT_FALSE(process.ok());
  EXPECT_EQ(process.error().message(), "process does not exist: " + root() + "/self");
}

// Uses the real /proc; no call here sleeps, so the fake clock is never consulted.
TEST(ProcSystemStatsRealTest, ReadsThisHost) {
  testing_support::FakeClock clock;
  ProcSystemStats stats(clock);
  auto m = stats.HostMemory();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_GT(m->total, 0u);
  EXPECT_LE(m->used, m->total);
  auto process = stats.NewProcess();
  ASSERT_TRUE(process.ok());
  auto rss = (*process)->ResidentBytes();
  ASSERT_TRUE(rss.ok());
  EXPECT_GT(*rss, 0u);
}

TEST(PlatformInformationTest, FromOsRelease) {
  testing_support::TempDir dir;
  struct Case {
    std::string osRelease;
    std::string debianVersion;  // empty: no file
    std::string platform, family, version;
  };
  for (const Case& c : std::vector<Case>{
           {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n",
            "12.5\n", "debian", "debian", "12.5"},
           {"ID=debian\nVERSION_ID=\"12\"\n", "", "debian", "debian", "12"},
           {"NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n", "bookworm/sid",
            "ubuntu", "debian", "22.04"},
           {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"9.3\"\n", "", "rocky",
            "rhel", "9.3"},
           {"ID=acme\nID_LIKE=\"suse opensuse\"\nVERSION_ID=1\n", "", "acme", "suse", "1"},
           {"ID=plain\n", "", "plain", "", ""},
       }) {
    SCOPED_TRACE(c.osRelease);
    // Clears etc between cases so a debian_version from an earlier case does not leak into the
    // next.
    std::filesystem::remove_all(dir.path() / "etc");
    dir.WriteFile("etc/os-release", c.osRelease);
    if (!c.debianVersion.empty()) dir.WriteFile("etc/debian_version", c.debianVersion);
    auto info = ReadPlatformInformation(dir.path().string());
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->platform, c.platform);
    EXPECT_EQ(info->family, c.family);
    EXPECT_EQ(info->version, c.version);
  }
}

TEST(PlatformInformationTest, FallbackAndMissing) {
  testing_support::TempDir dir;
  // With neither os-release file present, the read fails.
  EXPECT_FALSE(ReadPlatformInformation(dir.path().string()).ok());
  dir.WriteFile("usr/lib/os-release", "ID=alpine\nVERSION_ID=3.19.1\n");
  auto info = ReadPlatformInformation(dir.path().string());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->platform, "alpine");
  EXPECT_EQ(info->family, "alpine");
  EXPECT_EQ(info->version, "3.19.1");
}

}  // namespace
}  // namespace brantle::metrics
