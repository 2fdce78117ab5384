/*
 * Unit tests for MetricsHandler and buildMetricsHandler, run against a fake platform client,
 * scripted host and process readings, a fake clock and a temporary directory. The fixture's Make
 * pins the start delay to its largest value by answering randIntn(n) with n-1, so a 3600-second
 * interval always waits 3599 seconds. FakeSdk records every payload, fails queued sends in order
 * and runs a hook inside SendMetrics. The hook lets tests change metrics while a report is out or
 * throw from the report task. The tests cover field arithmetic, exact payload bytes, fields kept
 * across failures, and the periodic task with its stop and fault paths.
 */
#include "brantle/metrics/metrics_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>

#include "brantle/metrics/build_metrics_handler.h"
#include "common/json/go_json.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace brantle::metrics {
namespace {

using common::Error;
using common::Result;
using common::Status;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

class FakeSdk final : public platformclient::IngressSDKClient {
 public:
  int32_t GetAndResetHttpRequestCount() override {
    std::lock_guard lock(mu_);
    // Hands back the count and zeroes it, so the next report sees only requests added afterwards.
    return std::exchange(count_, 0);
  }
  // Queued results are used in order, and with none queued the default Status counts as success.
  // The hook runs outside mu_, so it can call back into the handler, or throw, without leaving the
  // fake locked.
  Status SendMetrics(std::stop_token, const std::string& payload) override {
    std::function<void()> hook;
    Status result;
    {
      std::lock_guard lock(mu_);
      payloads_.push_back(payload);
      hook = onSend_;
      if (!results_.empty()) {
        result = results_.front();
        results_.pop_front();
      }
    }
    if (hook) hook();
    return result;
  }
  void AddRequests(int32_t n) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void FailNext(std::string message) {
    std::lock_guard lock(mu_);
    results_.push_back(Error(std::move(message)));
  }
  void OnSend(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    onSend_ = std::move(hook);
  }
  std::vector<std::string> payloads() {
    std::lock_guard lock(mu_);
    return payloads_;
  }

 private:
  std::mutex mu_;
  int32_t count_ = 0;
  std::deque<Status> results_;
  std::vector<std::string> payloads_;
  std::function<void()> onSend_;
};

// The defaults give one full set of readings; a test resets an optional, or sets processMissing,
// to make that reading fail.
struct StatsScript {
  std::optional<double> hostCpu = 12.7;
  std::optional<MemoryStats> memory = MemoryStats{8000, 3000, 5000, 62.5};
  bool processMissing = false;
  std::optional<double> processCpu = 3.9;
  std::deque<uint64_t> rss = {1000};  // one per report; the last one repeats
};

class FakeProcess final : public ProcessStats {
 public:
  explicit FakeProcess(StatsScript& s) : s_(s) {}
  Result<double> CpuPercent(std::chrono::nanoseconds, std::stop_token) override {
    if (!s_.processCpu) return Error("no cpu");
    return *s_.processCpu;
  }
  Result<uint64_t> ResidentBytes() override {
    // An empty queue means the resident size cannot be read.
    if (s_.rss.empty()) return Error("no rss");
    uint64_t v = s_.rss.front();
    // The last value is never popped, so later reports repeat it.
    if (s_.rss.size() > 1) s_.rss.pop_front();
    return v;
  }

 private:
  StatsScript& s_;
};

class FakeStats final : public SystemStats {
 public:
  explicit FakeStats(StatsScript& s) : s_(s) {}
  Result<double> HostCpuPercent(std::chrono::nanoseconds interval, std::stop_token) override {
    // This checks that host CPU is sampled over kReadingInterval.
    EXPECT_EQ(interval, std::chrono::seconds(1));
    if (!s_.hostCpu) return Error("no cpu");
    return *s_.hostCpu;
  }
  Result<MemoryStats> HostMemory() override {
    if (!s_.memory) return Error("no meminfo");
    return *s_.memory;
  }
  Result<std::unique_ptr<ProcessStats>> NewProcess() override {
    if (s_.processMissing) return Error("process does not exist: /proc/self");
    // Every call makes a new FakeProcess over the same script, so rss values run on from one
    // report to the next.
    return std::unique_ptr<ProcessStats>(std::make_unique<FakeProcess>(s_));
  }

 private:
  StatsScript& s_;
};

class MetricsHandlerTest : public ::testing::Test {
 protected:
  // randIntn returns n-1, giving the largest start delay: 1800 + 1799 = 3599 for the default
  // interval.
  std::unique_ptr<MetricsHandler> Make(std::string logPath = "", int64_t interval = 3600) {
    MetricsHandlerOptions o{"brantle", "1.9.1.1", "cid", interval, std::move(logPath)};
    return std::make_unique<MetricsHandler>(root_.get_token(), sig_, sdk_, clock_,
                                            std::make_unique<FakeStats>(stats_), o,
                                            [](int64_t n) { return n - 1; });
  }

  // Parses a payload and returns its "fields" object.
  static common::json::Json Fields(const std::string& payload) {
    return (*common::json::Parse(payload))["fields"];
  }

  testing_support::LogCapture logs_;
  testing_support::TempDir dir_;
  std::stop_source root_;
  SignalQueue sig_;
  FakeSdk sdk_;
  testing_support::FakeClock clock_;
  StatsScript stats_;
};

// randIntn is asked for a number below half the interval (1800), and its answer is added to that
// half: 0 gives 1800 and 1799 gives 3599. The default generator must land in the same range.
TEST_F(MetricsHandlerTest, InitialDelayLiesInTheSecondHalfOfTheInterval) {
  MetricsHandlerOptions o{"brantle", "1.9.1.1", "cid", 3600, ""};
  int64_t asked = 0;
  MetricsHandler low(root_.get_token(), sig_, sdk_, clock_, std::make_unique<FakeStats>(stats_), o,
                     [&](int64_t n) {
                       asked = n;
                       return 0;
                     });
  EXPECT_EQ(asked, 1800);
  EXPECT_EQ(low.initDelayUponStartMetrics(), 1800);
  EXPECT_EQ(Make()->initDelayUponStartMetrics(), 3599);
  for (int i = 0; i < 20; ++i) {
    MetricsHandler h(root_.get_token(), sig_, sdk_, clock_, std::make_unique<FakeStats>(stats_), o);
    EXPECT_GE(h.initDelayUponStartMetrics(), 1800);
    EXPECT_LE(h.initDelayUponStartMetrics(), 3599);
  }
}

// Increments add, InsertMetric replaces, negative deltas are allowed, and AddTags overwrites
// existing tags, clientID included.
TEST_F(MetricsHandlerTest, IncrementAndInsert) {
  auto h = Make();
  h->IncrementMetric("a", 2);
  h->IncrementMetric("a", 3);
  EXPECT_EQ(h->fields()["a"], 5);
  h->InsertMetric("a", 1);
  EXPECT_EQ(h->fields()["a"], 1);
  h->IncrementMetric("b", -4);
  EXPECT_EQ(h->fields()["b"], -4);
  EXPECT_THAT(h->tags(),
              UnorderedElementsAre(Pair("clientID", "cid"), Pair("productVersion", "1.9.1.1")));
  h->AddTags({{"platform", "linux"}, {"clientID", "other"}});
  EXPECT_EQ(h->tags()["clientID"], "other");
  EXPECT_EQ(h->tags()["platform"], "linux");
}

TEST_F(MetricsHandlerTest, ReportBytesInLogAndOnTheWire) {
  std::string logPath = (dir_.path() / "brantle_metrics.log").string();
  auto h = Make(logPath);
  h->IncrementMetric("a", 5);
  h->IncrementMetric("b<", 1);
  h->AddTags({{"platform", "linux"}, {"zeta", "x&y"}});
  sdk_.AddRequests(4);
  ASSERT_TRUE(h->SendMetricsNow());
  // The keys are in sorted order, the readings from StatsScript are truncated to whole numbers,
  // and time is the fake clock's start in seconds.
  const std::string want =
      R"({"time":1704067200,"measurement":"metrics","product":"brantle","fields":{"a":5,)"
      R"("b\u003c":1,"httpClient_requestCounter":4,"service_cpuUsedPercent":3,)"
      R"("service_maxMemUsed":1000,"service_memUsed":1000,"system_cpuUsedPercent":12,)"
      R"("system_memFree":3000,"system_memTotal":8000,"system_memUsed":5000,)"
      R"("system_memUsedPercent":62},"tags":{"clientID":"cid","platform":"linux",)"
      R"("productVersion":"1.9.1.1","zeta":"x\u0026y"}})";
  ASSERT_THAT(sdk_.payloads(), ElementsAre(want));
  EXPECT_EQ(dir_.ReadFile("brantle_metrics.log"), want + "\n");
  // The new log file allows only owner read and write.
  EXPECT_EQ(std::filesystem::status(dir_.path() / "brantle_metrics.log").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A report that reached the platform clears every field, system readings included.
  EXPECT_THAT(h->fields(), IsEmpty());
  EXPECT_TRUE(
      logs_.Contains("MetricsHandler sending out payload:{1704067200 metrics brantle "
                     "map[a:5 b<:1 httpClient_requestCounter:4"));
  EXPECT_TRUE(
      logs_.Contains("map[clientID:cid platform:linux productVersion:1.9.1.1 zeta:x&y]} "
                     "at 2024-01-01 00:00:00 +0000 UTC"));

  // The log only grows: one line per report.
  ASSERT_TRUE(h->SendMetricsNow());
  EXPECT_EQ(sdk_.payloads().size(), 2u);
  EXPECT_EQ(dir_.ReadFile("brantle_metrics.log"), want + "\n" + sdk_.payloads()[1] + "\n");
  // The second report's counter is 0 because FakeSdk zeroed its count at the first report. "a" is
  // gone because the first report cleared it.
  EXPECT_EQ(Fields(sdk_.payloads()[1])["httpClient_requestCounter"], 0);
  EXPECT_FALSE(Fields(sdk_.payloads()[1]).contains("a"));
}

// The send fails, so "a" stays at 5; adding 1 makes 6. The request counts 2 and 3 sum to 5 because
// addSystemReadings adds rather than sets.
TEST_F(MetricsHandlerTest, FailedReportKeepsFieldsAndTheNextCarriesTheSums) {
  auto h = Make();
  h->IncrementMetric("a", 2);
  h->IncrementMetric("a", 3);
  sdk_.AddRequests(2);
  sdk_.FailNext("Error sending metrics. response.StatusCode is: 503response was: x");
  Status st = h->SendMetricsNow();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "Error sending metrics. response.StatusCode is: 503response was: x");
  EXPECT_TRUE(logs_.Contains("Could not send fields: map[a:5 httpClient_requestCounter:2 "));
  EXPECT_EQ(h->fields()["a"], 5);

  h->IncrementMetric("a", 1);
  sdk_.AddRequests(3);
  ASSERT_TRUE(h->SendMetricsNow());
  auto fields = Fields(sdk_.payloads().back());
  EXPECT_EQ(fields["a"], 6);
  EXPECT_EQ(fields["httpClient_requestCounter"], 5);
  EXPECT_THAT(h->fields(), IsEmpty());
}

// The hook runs while the report is out. The payload holds the snapshot (a=5, g=1), and afterwards
// only the later changes remain: a=2, late=1, and g set to 7 then raised to 8.
TEST_F(MetricsHandlerTest, ValuesAddedWhileAReportIsOutAreKeptForTheNext) {
  auto h = Make();
  h->IncrementMetric("a", 5);
  h->InsertMetric("g", 1);
  sdk_.OnSend([&] {
    h->IncrementMetric("a", 2);
    h->IncrementMetric("late", 1);
    h->InsertMetric("g", 7);
    h->IncrementMetric("g", 1);
  });
  ASSERT_TRUE(h->SendMetricsNow());
  auto sent = Fields(sdk_.payloads().back());
  EXPECT_EQ(sent["a"], 5);
  EXPECT_EQ(sent["g"], 1);
  EXPECT_FALSE(sent.contains("late"));
  EXPECT_THAT(h->fields(), UnorderedElementsAre(Pair("a", 2), Pair("late", 1), Pair("g", 8)));
}

// Opening a file under a directory that does not exist fails, so the report stops before sending
// and "a" stays for the next one.
TEST_F(MetricsHandlerTest, UnwritableLogStopsTheReport) {
  auto h = Make((dir_.path() / "missing" / "m.log").string());
  h->IncrementMetric("a", 1);
  Status st = h->SendMetricsNow();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("No such file or directory"));
  EXPECT_THAT(sdk_.payloads(), IsEmpty());
  EXPECT_EQ(h->fields()["a"], 1);
  EXPECT_TRUE(logs_.Contains("Could not write to metric Log File: " +
                             (dir_.path() / "missing" / "m.log").string() + ". Error: open "));
}

// Resident sizes of 100, 50, 200 and 10 over four reports give running maxima of 100, 100, 200 and
// 200.
TEST_F(MetricsHandlerTest, MaximumResidentSizeIsTracked) {
  auto h = Make();
  stats_.rss = {100, 50, 200, 10};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(h->SendMetricsNow());
  std::vector<int64_t> used, max;
  for (const auto& p : sdk_.payloads()) {
    used.push_back(Fields(p)["service_memUsed"].get<int64_t>());
    max.push_back(Fields(p)["service_maxMemUsed"].get<int64_t>());
  }
  EXPECT_THAT(used, ElementsAre(100, 50, 200, 10));
  EXPECT_THAT(max, ElementsAre(100, 100, 200, 200));
  EXPECT_EQ(h->maxMemoryUsedByService(), 200u);
}

// With host CPU, memory and the process all unreadable, only the request counter is sent.
TEST_F(MetricsHandlerTest, UnreadableFiguresAreLeftOut) {
  stats_.hostCpu.reset();
  stats_.memory.reset();
  stats_.processMissing = true;
  auto h = Make();
  ASSERT_TRUE(h->SendMetricsNow());
  EXPECT_EQ(
      sdk_.payloads().back(),
      R"({"time":1704067200,"measurement":"metrics","product":"brantle","fields":)"
      R"({"httpClient_requestCounter":0},"tags":{"clientID":"cid","productVersion":"1.9.1.1"}})");
  EXPECT_TRUE(
      logs_.Contains("Error calling NewProcess in updateServiceResourcesMetrics: process "
                     "does not exist: /proc/self"));

  stats_.processMissing = false;
  stats_.processCpu.reset();
  stats_.rss.clear();
  ASSERT_TRUE(h->SendMetricsNow());
  // With the process present but its CPU and resident size failing, still only the counter
  // remains; the earlier report succeeded, so no old readings carry over.
  EXPECT_EQ(Fields(sdk_.payloads().back()).size(), 1u);
}

// The fake clock requests stop on root_ after four sleeps: the 3599-second delay and three
// intervals. The first two intervals end in reports and the third sees the stop, so two payloads
// are sent. The first carries a time 3599 + 3600 seconds after the clock's start.
TEST_F(MetricsHandlerTest, PeriodicReportsAfterTheStartDelay) {
  auto h = Make();
  std::promise<void> stopped;
  std::stop_callback onStop(root_.get_token(), [&] { stopped.set_value(); });
  clock_.RequestStopAfterSleeps(4, root_);
  h->IncrementMetric("startup", 1);
  h->run();
  h->run();  // once only
  stopped.get_future().wait();
  h.reset();  // joins the task
  using std::chrono::seconds;
  EXPECT_THAT(clock_.Sleeps(),
              ElementsAre(seconds(3599), seconds(3600), seconds(3600), seconds(3600)));
  auto payloads = sdk_.payloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ((*common::json::Parse(payloads[0]))["time"], 1704067200 + 3599 + 3600);
  EXPECT_EQ(Fields(payloads[0])["startup"], 1);
  // "startup" was cleared when the first report succeeded.
  EXPECT_FALSE(Fields(payloads[1]).contains("startup"));
  auto messages = logs_.Messages();
  EXPECT_TRUE(logs_.Contains("Delayed time to send metrics 3599 sec"));
  EXPECT_TRUE(logs_.Contains("DelayedStartMetric:started"));
  EXPECT_EQ(logs_.Count("Timer called to send metrics"), 2);
  EXPECT_TRUE(logs_.Contains("MetricsHandler received ctx.Done() signal."));
}

// Stop arrives at the end of the start delay, so both stop lines are logged and nothing is sent.
TEST_F(MetricsHandlerTest, RootStopDuringTheStartDelay) {
  auto h = Make();
  std::promise<void> stopped;
  std::stop_callback onStop(root_.get_token(), [&] { stopped.set_value(); });
  clock_.RequestStopAfterSleeps(1, root_);
  h->run();
  stopped.get_future().wait();
  h.reset();
  EXPECT_TRUE(logs_.Contains("DelayedStartMetric received ctx.Done() signal."));
  EXPECT_TRUE(logs_.Contains("MetricsHandler received ctx.Done() signal."));
  EXPECT_THAT(sdk_.payloads(), IsEmpty());
}

// The exception thrown inside SendMetrics ends the task, which then puts SIGTERM on sig_ for
// Receive to collect.
TEST_F(MetricsHandlerTest, FaultInTheTaskAsksForShutdown) {
  auto h = Make();
  sdk_.OnSend([] { throw std::runtime_error("boom"); });
  h->IncrementMetric("a", 1);
  h->run();
  EXPECT_EQ(sig_.Receive(), SIGTERM);
  h.reset();
  EXPECT_TRUE(logs_.Contains("Recovered in MetricsHandler.run boom"));
  EXPECT_TRUE(logs_.Contains("Attempting to shutdown the Component by sending syscall.SIGTERM"));
}

// A SIGINT already waiting in sig_ takes the place SIGTERM would use. The task must still end so
// that the destructor's join returns, and the waiting SIGINT is the one received.
TEST_F(MetricsHandlerTest, FaultWithASignalAlreadyWaitingDoesNotBlock) {
  ASSERT_TRUE(sig_.TrySend(SIGINT));
  auto h = Make();
  sdk_.OnSend([] { throw std::runtime_error("boom"); });
  h->IncrementMetric("a", 1);
  h->run();
  // The log line comes right before the send; a blocking send would keep the task (and the
  // destructor that joins it) waiting for ever.
  while (!logs_.Contains("Attempting to shutdown the Component by sending syscall.SIGTERM")) {
    std::this_thread::yield();
  }
  h.reset();
  EXPECT_EQ(sig_.Receive(), SIGINT);
}

// With a real clock the start delay is at least 1800 seconds, so destruction has to cut the sleep
// short.
TEST_F(MetricsHandlerTest, DestructionStopsAWaitingTask) {
  common::RealClock real;
  MetricsHandlerOptions o{"brantle", "1.9.1.1", "cid", 3600, ""};
  auto h = std::make_unique<MetricsHandler>(root_.get_token(), sig_, sdk_, real,
                                            std::make_unique<FakeStats>(stats_), o);
  h->run();
  h.reset();  // must not wait out the start delay
  EXPECT_THAT(sdk_.payloads(), IsEmpty());
}

// Builds a broker layout under the temp dir. The bootstrap config supplies the client ID, the
// function given to BrokerPaths names r1 so that the metrics log lands in
// components/brantle/common, and the os-release and debian_version files supply the platform name.
TEST_F(MetricsHandlerTest, BuildMetricsHandlerForTheBroker) {
  auto base = dir_.path();
  dir_.WriteFile("components/bootstrap/common/bootstrap.cfg",
                 R"({"Client-ID":"0123456789abcdef0123456789abcdef"})");
  std::filesystem::create_directories(base / "components/brantle/common");
  std::filesystem::create_directories(base / "components/brantle/r1");
  dir_.WriteFile("os/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  dir_.WriteFile("os/etc/debian_version", "12.5\n");
  common::layout::BrokerPaths paths(
      [&]() -> Result<std::string> { return (base / "components/brantle/r1").string(); });
  auto h = buildMetricsHandler(root_.get_token(), sig_, sdk_, clock_, paths,
                               std::make_unique<FakeStats>(stats_), (base / "os").string());
  EXPECT_THAT(h->tags(),
              UnorderedElementsAre(Pair("clientID", "0123456789abcdef0123456789abcdef"),
                                   Pair("productVersion", "1.9.1.1"),
                                   Pair("platformName", "debian debian 12.5"),
                                   Pair("platform", "linux"), Pair("architecture", "amd64")));
  // The default generator is used here, so only the range can be checked.
  EXPECT_GE(h->initDelayUponStartMetrics(), 1800);
  EXPECT_LE(h->initDelayUponStartMetrics(), 3599);
  ASSERT_TRUE(h->SendMetricsNow());
  auto sent = *common::json::Parse(sdk_.payloads().back());
  EXPECT_EQ(sent["product"], "brantle");
  EXPECT_EQ(dir_.ReadFile("components/brantle/common/brantle_metrics.log"),
            sdk_.payloads().back() + "\n");
}

// When the directory lookup fails, neither a client ID nor a log path is set. With no os-release
// under the given root, the platform name is three empty parts joined by spaces.
TEST_F(MetricsHandlerTest, BuildMetricsHandlerWithoutLayoutOrOsRelease) {
  common::layout::BrokerPaths paths([]() -> Result<std::string> { return Error("getwd: gone"); });
  auto h =
      buildMetricsHandler(root_.get_token(), sig_, sdk_, clock_, paths,
                          std::make_unique<FakeStats>(stats_), (dir_.path() / "none").string());
  EXPECT_EQ(h->tags()["platformName"], "  ");
  EXPECT_EQ(h->tags()["clientID"], "");
  EXPECT_TRUE(logs_.Contains("getwd: gone"));
  ASSERT_TRUE(h->SendMetricsNow());  // no metrics log: sent all the same
}

}  // namespace
}  // namespace brantle::metrics
