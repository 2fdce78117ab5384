/*
 * Tests the profilers against FakeTable, a canned process table, and a fake clock that records its
 * sleeps. The CPU and memory profilers are configured with a process handle, sampled with
 * Increment and read with Get, which yields max and average keys. The disk profiler is configured
 * with a folder path instead. The controller test drives a counting profiler through the fake
 * clock's sleep hook, and the last test reads the real process table for the test process itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include "brantle/profiler/command_profilers.h"
#include "brantle/profiler/disk_space_profiler.h"
#include "brantle/profiler/resource_profiler_controller.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace brantle::profiler {
namespace {

using common::Error;
using common::Result;

// Process 10 has children 11 and 12; 11 has 13. Samples come from queues.
class FakeTable final : public ProcTable {
 public:
  std::vector<pid_t> Children(pid_t pid) override {
    if (pid == 10) return {11, 12};
    if (pid == 11) return {13};
    return {};
  }
  // Each call consumes one queued reading. An empty queue or a negative reading yields an error,
  // so a test can fail one sample in the middle of a sequence.
  Result<double> CpuPercent(pid_t) override {
    if (cpu.empty()) return Error("gone");
    auto v = cpu.front();
    cpu.pop_front();
    if (v < 0) return Error("gone");
    return v;
  }
  // Pid 1000 reports 100 bytes and every other pid reports 10, so a total shows which pids were
  // counted. failRss makes every read fail.
  Result<int64_t> ResidentBytes(pid_t pid) override {
    if (failRss) return Error("gone");
    return pid == 1000 ? 100 : 10;
  }
  int NumCpu() override { return cpus; }
  std::deque<double> cpu;
  bool failRss = false;
  int cpus = 1;
};

TEST(ProcessTree, DepthFirstFromTheRoot) {
  FakeTable t;
  // Depth first with children in listed order: 11's child 13 comes before 10's second child 12.
  EXPECT_EQ(ProcessTree(t, 10), (std::vector<pid_t>{10, 11, 13, 12}));
}

TEST(CpuProfiler, MaxAndAverageOverSamplesSkippingFailures) {
  FakeTable t;
  testing_support::FakeClock clock;
  NixCpuProfiler p(1000, t, clock);
  EXPECT_TRUE(p.Get().empty());
  p.Configure(ProcessHandle{20});  // a process without children: one value per sample
  // Four samples, the second failing: max is 30 and the average is (10 + 30 + 20) / 3 = 20, so the
  // failed sample counts toward neither. The test still expects four recorded sleeps, one per
  // Increment.
  for (double v : {10.0, -1.0, 30.0, 20.0}) {
    t.cpu.push_back(v);
    p.Increment();
  }
  EXPECT_EQ(p.Get(), (std::map<std::string, int64_t>{{"maxCpu", 30}, {"averageCpu", 20}}));
  EXPECT_EQ(clock.Sleeps().size(), 4u);
  p.Clear();
  EXPECT_TRUE(p.Get().empty());
}

TEST(CpuProfiler, ZeroSampleCreatesAverageOnly) {
  FakeTable t;
  testing_support::FakeClock clock;
  NixCpuProfiler p(1000, t, clock);
  p.Configure(ProcessHandle{20});
  // A single 0 reading is expected to produce averageCpu but no maxCpu key.
  t.cpu.push_back(0);
  p.Increment();
  EXPECT_EQ(p.Get(), (std::map<std::string, int64_t>{{"averageCpu", 0}}));
}

TEST(CpuProfiler, TreeSumDividedByCpus) {
  FakeTable t;
  t.cpus = 2;
  testing_support::FakeClock clock;
  NixCpuProfiler p(1000, t, clock);
  p.Configure(ProcessHandle{10});
  // There is one reading per process of the tree 10, 11, 13, 12: (10 + 20 + 30 + 40) / 2 cores =
  // 50.
  t.cpu = {10, 20, 30, 40};
  p.Increment();
  EXPECT_EQ(p.Get().at("maxCpu"), 50);
  t.cpus = 0;
  t.cpu = {1, 1, 1, 1};
  p.Increment();  // "invalid number of cores": no sample
  // The average stays 50 because the zero-core pass added no sample.
  EXPECT_EQ(p.Get().at("averageCpu"), 50);
}

TEST(CommandProfilers, NoProcessNoSampleAndPidOneNeverSampled) {
  FakeTable t;
  testing_support::FakeClock clock;
  NixMemoryProfiler mem(1000, t);
  mem.Increment();
  mem.Configure(ProcessHandle{1});
  mem.Increment();
  EXPECT_TRUE(mem.Get().empty());
  mem.Configure(std::string("/tmp"));  // ignored
  mem.Configure(ProcessHandle{10});
  mem.Increment();
  // 140 matches 100 for pid 1000, the constructor's first argument, plus 10 for each of the four
  // processes in tree 10. The earlier passes, first with no process and then with pid 1, added
  // nothing.
  EXPECT_EQ(mem.Get(),
            (std::map<std::string, int64_t>{{"maxMemory", 140}, {"averageMemory", 140}}));
  mem.Configure(ProcessHandle{});  // reaped: dropped
  t.failRss = false;
  mem.Increment();
  EXPECT_EQ(mem.Get().at("maxMemory"), 140);
  mem.Configure(ProcessHandle{10});
  t.failRss = true;
  // With every read failing, the pass adds no sample, so the average stays 140.
  mem.Increment();
  EXPECT_EQ(mem.Get().at("averageMemory"), 140);
}

TEST(DiskSpaceProfiler, SumsFilesBelowTheFolder) {
  testing_support::TempDir dir;
  dir.WriteFile("a", std::string(1000, 'x'));
  dir.WriteFile("sub/b", std::string(500, 'y'));
  DiskSpaceProfiler p;
  // Get reports the key with 0 even before a folder is configured.
  EXPECT_EQ(p.Get().at("diskSpaceUsed"), 0);
  p.Increment();
  EXPECT_EQ(p.Get().at("diskSpaceUsed"), 0);
  p.Configure(dir.path().string());
  p.Increment();
  // 1000 + 500 bytes: the file in the subfolder is counted too.
  EXPECT_EQ(p.Get().at("diskSpaceUsed"), 1500);
  p.Clear();
  EXPECT_EQ(p.Get().at("diskSpaceUsed"), 0);
}

class CountingProfiler final : public Profiler {
 public:
  void Clear() override { ++clears; }
  void Configure(const ConfigValue&) override {}
  std::map<std::string, int64_t> Get() override { return {}; }
  void Increment() override { ++increments; }
  int clears = 0;
  int increments = 0;
};

TEST(ResourceProfilerController, SamplesEachTickThenClearsOnStop) {
  testing_support::FakeClock clock;
  Profilers profilers;
  auto counting = std::make_unique<CountingProfiler>();
  auto* c = counting.get();
  profilers["c"] = std::move(counting);
  ResourceProfilerController controller(profilers, clock);
  int ticks = 0;
  // The third sleep stops the controller twice over. Sleeps one and two each led to a pass, giving
  // two increments, and then one Clear follows the loop.
  clock.SetOnSleep([&](std::chrono::nanoseconds) {
    if (++ticks == 3) {
      controller.StopProcessing();
      controller.StopProcessing();
    }
  });
  controller.StartProcessing();
  EXPECT_EQ(c->increments, 2);
  EXPECT_EQ(c->clears, 1);
  // The first recorded sleep is the default interval of one second.
  EXPECT_EQ(clock.Sleeps().front(), std::chrono::seconds(1));
}

TEST(ProcFsTable, ReadsOwnProcess) {
  ProcFsTable t;
  EXPECT_GT(t.NumCpu(), 0);
  auto rss = t.ResidentBytes(getpid());
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 0);
  EXPECT_TRUE(t.CpuPercent(getpid()));
  // The real table is expected to report an error for pid 0.
  EXPECT_FALSE(t.CpuPercent(0));
}

}  // namespace
}  // namespace brantle::profiler
