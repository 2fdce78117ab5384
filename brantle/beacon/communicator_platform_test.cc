/*
 * Tests CommunicatorPlatform by building it from in-memory fakes and driving its beacon loop,
 * intake and outgoing paths directly on the test thread. A FakeClock records each wait and
 * advances its own time, and it cancels the root stop source after a chosen number of waits, so
 * BeaconAtIntervals returns deterministically. ScriptBeacons queues the SDK's answers, and
 * ScriptedRandom fixes the jitter, so each expected wait is an exact sum. Reports, notifier calls,
 * metrics and the two CRP queues are then inspected. Make hands the SDK mock to the communicator,
 * so it is called at most once per test and the mock is reached through sdk_.
 */
#include "brantle/beacon/communicator_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <latch>
#include <map>
#include <mutex>

#include "brantle/queue/executor_composite.h"
#include "common/log/log_excerpt.h"
#include "common/util/broker_utils.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace brantle::beacon {
namespace {

using namespace std::chrono_literals;
using platformclient::StorageResponse;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// A NiceMock wraps it in the fixture, so calls the test does not expect pass silently and use the
// ON_CALL defaults.
class MockIngressSDK : public platformclient::IngressSDK {
 public:
  MOCK_METHOD(common::Result<std::string>, ConsumeRequestForwardAPI,
              (std::stop_token, const std::string&, const std::string&, int), (override));
  MOCK_METHOD(common::Result<std::string>, ConsumeRequestForwardAPIWithURL,
              (std::stop_token, const std::string&, const std::string&, const std::string&,
               const std::string&, const platformclient::HeaderFields&),
              (override));
  MOCK_METHOD(common::Result<std::vector<platformclient::ComponentConfig>>, GetComponentConfig,
              (std::stop_token, const std::string&,
               const std::vector<platformclient::ComponentConfigHash>&, const std::string&),
              (override));
  MOCK_METHOD(void, ReportInvocationStatus,
              (std::stop_token, const std::string&, const std::string&, const std::string&,
               const std::string&, (const std::optional<std::vector<StorageResponse>>&)),
              (override));
  MOCK_METHOD(void, SetDebugEnabled, (bool), (override));
  MOCK_METHOD(common::Result<StorageResponse>, UploadDataToS3,
              (std::stop_token, const std::string&, const std::string&, const std::string&,
               const std::string&, const std::string&, const std::string&, bool),
              (override));
};

// One captured ReportInvocationStatus call. The defaulted equality lets whole report lists be
// compared with EXPECT_EQ.
struct Report {
  std::string message, status, clientID, invocationID;
  std::optional<std::vector<StorageResponse>> uploads;
  bool operator==(const Report&) const = default;
};

// Prints only the upload count, not the storage responses, so failure output stays short.
void PrintTo(const Report& r, std::ostream* os) {
  *os << "{" << r.message << ", " << r.status << ", " << r.clientID << ", " << r.invocationID
      << ", uploads " << (r.uploads ? std::to_string(r.uploads->size()) : "null") << "}";
}

// Sums IncrementMetric calls per key and ignores every other metric call.
class FakeMetrics final : public metrics::MetricsRecorder {
 public:
  void IncrementMetric(const std::string& key, int64_t value) override {
    // The beacon task may increment counts on its own thread while the test thread reads them.
    std::lock_guard lock(mu_);
    counts_[key] += value;
  }
  void InsertMetric(const std::string&, int64_t) override {}
  void AddTags(const std::map<std::string, std::string>&) override {}
  common::Status SendMetricsNow() override { return common::Status::Ok(); }
  int64_t Count(const std::string& key) {
    std::lock_guard lock(mu_);
    // contains() guards the lookup, so reading an unseen key does not add it to the map.
    return counts_.contains(key) ? counts_[key] : 0;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> counts_;
};

// Records configuration and command notifications in arrival order. events interleaves BeginPass
// with configurations, so tests can check their order.
class FakeNotifier final : public HollisNotifier {
 public:
  struct Config {
    std::string component, content, hash;
    bool reRegister;
    bool operator==(const Config&) const = default;
  };
  void NotifyConfig(const std::string& componentName, const std::string& content,
                    const std::string& hash, bool reRegister) override {
    configs.push_back({componentName, content, hash, reRegister});
    events.push_back("config:" + componentName);
  }
  common::Status NotifyCommand(bool reRegister, const CommandStruct& command) override {
    commands.push_back(command);
    reRegisters.push_back(reRegister);
    // Defaults to an ok status. A test assigns an error here to make hollis refuse commands.
    return commandResult;
  }
  void BeginPass() override { events.push_back("pass"); }
  std::vector<Config> configs;
  std::vector<CommandStruct> commands;
  std::vector<bool> reRegisters;
  common::Status commandResult;
  std::vector<std::string> events;
};

class MemFileSystem final : public FileSystem {
 public:
  common::Result<std::string> ReadFile(const std::string& path) override {
    std::lock_guard lock(mu);
    auto it = files.find(path);
    // A missing path is a read error. The constructor then writes the default settings, as the
    // first test shows.
    if (it == files.end()) return common::Error("open " + path + ": no such file or directory");
    return it->second;
  }
  common::Status WriteFile(const std::string& path, std::string_view data) override {
    // The beacon thread re-reads settings while an OnSleep hook may rewrite them, so both sides
    // take this lock.
    std::lock_guard lock(mu);
    files[path] = std::string(data);
    return common::Status::Ok();
  }
  std::mutex mu;
  std::map<std::string, std::string> files;
};

// Draws through a function of n; records every n asked for.
class ScriptedRandom final : public RandomSource {
 public:
  int64_t Intn(int64_t n) override {
    asked.push_back(n);
    // With no draw function set, every draw is 0. The default tests therefore see waits with no
    // jitter, for example the 90s short interval.
    return draw ? draw(n) : 0;
  }
  std::function<int64_t(int64_t)> draw;
  std::vector<int64_t> asked;
};

// Runs a "check" on every pass and hands the given configurations to the loop.
class FakeChecker final : public ConfigurationChecker {
 public:
  void RunCheckIfDue(std::chrono::system_clock::time_point, const CheckSchedule& schedule,
                     const OnComplete& onComplete) override {
    given.push_back(schedule);
    // Calls the completion synchronously on every pass and keeps both the schedule passed in and
    // the one the loop hands back.
    returned.push_back(onComplete(configs));
  }
  ComponentConfigs configs;
  std::vector<CheckSchedule> given;
  std::vector<CheckSchedule> returned;
};

constexpr char kSettingsPath[] = "/base/components/brantle/common/beacon_info.json";
constexpr char kClientId[] = "0123456789abcdef0123456789abcdef";

constexpr char kCancelAllBody[] = R"({
  "invocationID": "inv-1", "metadata": "meta", "destination": "dest",
  "command": {"cmdType": "cancel-all-queued-invocations", "invocationType": "osquery/run",
              "commandData": []}})";

// Holds every fake the communicator references. Members are declared before any communicator made
// from them, so the references stay valid while it lives.
class CommunicatorPlatformTest : public ::testing::Test {
 protected:
  CommunicatorPlatformTest() {
    // Empty bodies by default mean "nothing to do", so a loop run without a script keeps short
    // beaconing.
    ON_CALL(*sdk_, ConsumeRequestForwardAPI).WillByDefault(Return(std::string()));
    ON_CALL(*sdk_, ReportInvocationStatus)
        .WillByDefault([this](std::stop_token, const std::string& message,
                              const std::string& status, const std::string& clientID,
                              const std::string& invocationID,
                              const std::optional<std::vector<StorageResponse>>& uploads) {
          reports.push_back({message, status, clientID, invocationID, uploads});
        });
    ON_CALL(*sdk_, UploadDataToS3)
        .WillByDefault(Return(StorageResponse{"up-1", "key/inv-1.json.gz", "bucket-a"}));
  }

  std::unique_ptr<CommunicatorPlatform> Make() {
    auto checker = std::make_unique<FakeChecker>();
    checker_ = checker.get();
    // With useChecker false the communicator gets a null checker and runs no configuration check.
    // The checker is still made first, so checker_ is assigned in both cases.
    if (!useChecker) checker.reset();
    auto random = std::make_unique<ScriptedRandom>();
    random_ = random.get();
    // Designated initializers must follow the order Deps declares its fields.
    CommunicatorPlatform::Deps deps{
        .ctx = root.get_token(),
        .incomingCRPQueue = incoming,
        .outgoingCRPQueue = outgoing,
        .metricsHandler = metrics,
        .sigChan = signals,
        .hollisNotifier = notifier,
        .sdkClient = std::move(sdkOwned_),
        .fs = fs,
        .beaconFilePath = kSettingsPath,
        .clock = clock,
        .random = std::move(random),
        .readClientID = [this] { return clientId; },
        .configurationChecker = std::move(checker),
    };
    return std::make_unique<CommunicatorPlatform>(std::move(deps));
  }

  // Called before Make, so the constructor reads these settings instead of writing the defaults.
  // No thread is running yet, so it takes no lock.
  void WriteSettings(const std::string& json) { fs.files[kSettingsPath] = json; }

  // Runs the beacon loop on this thread until the `n`-th wait.
  std::vector<std::chrono::nanoseconds> RunBeaconLoop(CommunicatorPlatform& p, size_t n) {
    // After the n-th sleep the root is cancelled. The loop's next cancellation check makes
    // BeaconAtIntervals return, and exactly n waits have been recorded.
    clock.RequestStopAfterSleeps(n, root);
    p.BeaconAtIntervals();
    return clock.Sleeps();
  }

  // The SDK answers the work beacon with these results in turn, then with empty bodies.
  void ScriptBeacons(std::vector<common::Result<std::string>> answers) {
    // gmock copies the action, so the queue sits behind a shared_ptr and every copy pops from the
    // same answers.
    auto queue =
        std::make_shared<std::deque<common::Result<std::string>>>(answers.begin(), answers.end());
    ON_CALL(*sdk_, ConsumeRequestForwardAPI)
        .WillByDefault([this, queue](std::stop_token, const std::string&, const std::string&,
                                     int timeout) -> common::Result<std::string> {
          // Records the long-poll timeout of every beacon, including those answered from an empty
          // queue.
          timeouts.push_back(timeout);
          if (queue->empty()) return std::string();
          auto next = queue->front();
          queue->pop_front();
          return next;
        });
  }

  testing_support::LogCapture logs;
  // Ownership moves into the communicator in Make. sdk_ keeps pointing at the mock, which lives as
  // long as the communicator.
  std::unique_ptr<NiceMock<MockIngressSDK>> sdkOwned_ =
      std::make_unique<NiceMock<MockIngressSDK>>();
  NiceMock<MockIngressSDK>* sdk_ = sdkOwned_.get();
  queue::CRPQueue incoming;
  queue::CRPQueue outgoing;
  std::stop_source root;
  SignalQueue signals;
  FakeMetrics metrics;
  FakeNotifier notifier;
  MemFileSystem fs;
  testing_support::FakeClock clock;
  std::string clientId = kClientId;
  bool useChecker = false;
  ScriptedRandom* random_ = nullptr;
  FakeChecker* checker_ = nullptr;
  std::vector<Report> reports;
  std::vector<int> timeouts;
};

// ---- Construction and start ----

TEST_F(CommunicatorPlatformTest, ConstructionWritesDefaultSettingsOverAMissingFile) {
  // With no settings file, construction writes the serialized defaults plus a trailing newline to
  // beacon_info.json.
  auto p = Make();
  EXPECT_EQ(fs.files[kSettingsPath], BeaconConfigToJson(BeaconConfig{}) + "\n");
  EXPECT_EQ(p->clientID(), kClientId);
}

TEST_F(CommunicatorPlatformTest, InitialWaitTimeWaitsARandomWholeNumberOfSecondsBelow30) {
  auto p = Make();
  // Intn(30) gives 17, so the start-up delay is 17 whole seconds. The test checks both the bound
  // asked for and the single sleep.
  random_->draw = [](int64_t) { return 17; };
  p->InitialWaitTime();
  EXPECT_EQ(random_->asked, std::vector<int64_t>{30});
  EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>{17s});
  EXPECT_TRUE(logs.Contains("Initial Delay on BRX run for 17s"));
}

TEST_F(CommunicatorPlatformTest, InitialWaitTimeIsCutShortByShutdown) {
  auto p = Make();
  // Cancelling first makes the wait return at once, and its last log line marks the cancellation.
  root.request_stop();
  p->InitialWaitTime();
  EXPECT_EQ(logs.Messages().back(), "ctx.Done() triggered");
}

TEST_F(CommunicatorPlatformTest, EmptyClientIdMeansNoBeaconing) {
  // An empty client ID is taken as "cannot beacon". ListenToIncomingRequests still succeeds but
  // never calls the SDK.
  clientId = "";
  auto p = Make();
  EXPECT_CALL(*sdk_, ConsumeRequestForwardAPI).Times(0);
  EXPECT_TRUE(p->ListenToIncomingRequests().ok());
  EXPECT_TRUE(logs.Contains("clientID is empty, won't beacon"));
}

TEST_F(CommunicatorPlatformTest, ListenToIncomingRequestsStartsTheBeaconTask) {
  auto p = Make();
  // The beacon runs on the task's own thread, so the latch holds the test until the first call has
  // happened.
  std::latch beaconed(1);
  // Short beacon: product "osquery", the host's client ID and a timeout of 0.
  EXPECT_CALL(*sdk_, ConsumeRequestForwardAPI(_, "osquery", kClientId, 0))
      .WillOnce([&beaconed](std::stop_token, const std::string&, const std::string&, int) {
        beaconed.count_down();
        return common::Result<std::string>(std::string());
      });
  clock.RequestStopAfterSleeps(1, root);
  EXPECT_TRUE(p->ListenToIncomingRequests().ok());
  beaconed.wait();
  // Destroying the communicator joins the task. By then the stop requested after the first sleep
  // has ended the loop, so its shutdown line is the last log.
  p.reset();  // joins the task
  EXPECT_TRUE(logs.Contains("Proceeding to BeaconAtIntervals"));
  EXPECT_EQ(logs.Messages().back(), "====== Beacon Thread Shutdown ======");
}

// ---- Schedule ----

TEST_F(CommunicatorPlatformTest, ShortBeaconsWaitTheIntervalPlusJitter) {
  auto p = Make();
  // Each draw is n-1. With the default jitter bound of 30 that is 29, and 90s + 29s gives 119s per
  // pass.
  random_->draw = [](int64_t n) { return n - 1; };
  ScriptBeacons({});
  auto sleeps = RunBeaconLoop(*p, 3);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{119s, 119s, 119s}));
  EXPECT_EQ(timeouts, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(random_->asked, (std::vector<int64_t>{30, 30, 30}));
  EXPECT_EQ(metrics.Count("platformCommunicator.shortBeaconUsed"), 3);
  EXPECT_EQ(metrics.Count("platformCommunicator.longBeaconUsed"), 0);
  EXPECT_EQ(metrics.Count("platformCommunicator.beaconSuccess"), 3);
  EXPECT_EQ(metrics.Count("platformCommunicator.getCommandCalled"), 3);
  EXPECT_TRUE(
      logs.Contains("Performing Beacon with Timeout:0 sec. Wait time before next beacon: 1m59s"));
  EXPECT_TRUE(logs.Contains("Beacon returned with a NIL body. Nothing to do."));
  auto messages = logs.Messages();
  ASSERT_GE(messages.size(), 3u);
  // On shutdown the wait logs first, then the loop, then the thread's final line, in that order.
  EXPECT_EQ(messages[messages.size() - 3], "ctx.Done() triggered");
  EXPECT_EQ(messages[messages.size() - 2], "BeaconAtIntervals ctx.Done() triggered");
  EXPECT_EQ(messages.back(), "====== Beacon Thread Shutdown ======");
}

TEST_F(CommunicatorPlatformTest, JitterOfZeroOrOneAddsNothing) {
  auto p = Make();
  random_->draw = [](int64_t n) { return n - 1; };
  // A jitter setting of 0 draws nothing and leaves the 90s interval.
  EXPECT_EQ(p->GetBeaconTimes(BeaconConfig{.BeaconJitterSeconds = 0}).wait, 90s);
  EXPECT_TRUE(random_->asked.empty());
  // A setting of 1 still draws, but Intn(1) can only give 0, so the wait is again 90s.
  EXPECT_EQ(p->GetBeaconTimes(BeaconConfig{.BeaconJitterSeconds = 1}).wait, 90s);
  EXPECT_EQ(random_->asked, std::vector<int64_t>{1});
}

TEST_F(CommunicatorPlatformTest, ZeroCheckIntervalLeavesOnlyTheJitter) {
  // Setting CCSBeaconIntervalMinutes to 0 makes each wait the bare jitter draw: with the draw
  // fixed at 7 that is 7s.
  WriteSettings(R"({"CCSBeaconIntervalMinutes":0})");
  auto p = Make();
  random_->draw = [](int64_t) { return 7; };
  ScriptBeacons({});
  EXPECT_EQ(RunBeaconLoop(*p, 2), (std::vector<std::chrono::nanoseconds>{7s, 7s}));
}

TEST_F(CommunicatorPlatformTest, JitterStaysWithinBoundsWithARealGenerator) {
  // A fixed seed keeps this run repeatable. Over 5000 draws of Intn(30) both ends, 0 and 29, come
  // up, and nothing falls outside them.
  PrngRandomSource prng(12345);
  int64_t low = 100, high = -1;
  for (int i = 0; i < 5000; ++i) {
    int64_t v = prng.Intn(30);
    low = std::min(low, v);
    high = std::max(high, v);
  }
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 29);
}

TEST_F(CommunicatorPlatformTest, ACommandSwitchesToLongBeaconsForTheWindow) {
  WriteSettings(R"({"DurationToPerformLongBeaconsAfterAnyCommandSeconds":5})");
  auto p = Make();
  // Only the first beacon brings a command. Every later answer is an empty body.
  ScriptBeacons({std::string(kCancelAllBody)});
  auto sleeps = RunBeaconLoop(*p, 4);
  // After the command: 2 s waits with 55 s long polls until 5 s have passed.
  EXPECT_EQ(timeouts, (std::vector<int>{0, 55, 55, 0}));
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{2s, 2s, 2s, 90s}));
  EXPECT_EQ(metrics.Count("platformCommunicator.longBeaconUsed"), 3);
  EXPECT_EQ(metrics.Count("platformCommunicator.shortBeaconUsed"), 2);
  EXPECT_TRUE(
      logs.Contains("Performing Beacon with Timeout:55 sec. Wait time before next beacon: 2s"));
}

TEST_F(CommunicatorPlatformTest, LongBeaconWindowIs600SecondsByDefault) {
  auto p = Make();
  BeaconConfig defaults;
  EXPECT_FALSE(p->ShouldDoLongBeacon(defaults));
  ScriptBeacons({std::string(kCancelAllBody)});
  // The command opens the window, and the 2s long-beacon wait moves the fake clock to 2s.
  p->beaconForWork("osquery", defaults);  // waits 2 s
  EXPECT_TRUE(p->ShouldDoLongBeacon(defaults));
  // 2s + 597s = 599s is still inside the 600s default window.
  clock.Advance(597s);
  EXPECT_TRUE(p->ShouldDoLongBeacon(defaults));
  // At 600s the window has closed: the comparison is strict.
  clock.Advance(1s);
  EXPECT_FALSE(p->ShouldDoLongBeacon(defaults));
}

TEST_F(CommunicatorPlatformTest, PermanentAndDisabledLongBeacons) {
  auto p = Make();
  // Permanent long beacons apply even when no command has been seen.
  EXPECT_TRUE(p->ShouldDoLongBeacon(BeaconConfig{.PermanentLongBeacons = true}));
  ScriptBeacons({std::string(kCancelAllBody)});
  p->beaconForWork("osquery", BeaconConfig{});
  // After a command, disabling the after-command rule turns long beacons off unless the permanent
  // flag is also set.
  EXPECT_FALSE(p->ShouldDoLongBeacon(BeaconConfig{.PerformLongBeaconsAfterAnyCommand = false}));
  EXPECT_TRUE(p->ShouldDoLongBeacon(
      BeaconConfig{.PermanentLongBeacons = true, .PerformLongBeaconsAfterAnyCommand = false}));
}

TEST_F(CommunicatorPlatformTest, EmptyObjectDoesNotSwitchToLongBeacons) {
  auto p = Make();
  // An empty object is answered as "nothing to do". It counts as empty input and neither opens the
  // long-beacon window nor causes a report.
  ScriptBeacons({std::string("{}")});
  RunBeaconLoop(*p, 2);
  EXPECT_EQ(timeouts, (std::vector<int>{0, 0}));
  EXPECT_EQ(metrics.Count("platformCommunicator.emptyInputReceived"), 1);
  EXPECT_TRUE(reports.empty());
}

TEST_F(CommunicatorPlatformTest, BackOffGrowsByThreeMinutesUpToAnHour) {
  auto p = Make();
  std::vector<std::chrono::seconds> got;
  // Each call is one more consecutive failure. Call i waits min(3·(i+1), 60) minutes plus a draw
  // below 300 seconds, and the default draw is 0: 3, 6, 9 … 57 minutes, then 60 from the twentieth
  // call on.
  for (int i = 0; i < 21; ++i) got.push_back(p->CalcIncrementingBackOffTime());
  EXPECT_EQ(got[0], 3min);
  EXPECT_EQ(got[1], 6min);
  EXPECT_EQ(got[2], 9min);
  EXPECT_EQ(got[18], 57min);
  EXPECT_EQ(got[19], 60min);
  EXPECT_EQ(got[20], 60min);
  EXPECT_EQ(random_->asked, std::vector<int64_t>(21, 300));
  EXPECT_TRUE(logs.Contains("Back-off duration set to 3m0s"));
  random_->draw = [](int64_t n) { return n - 1; };
  // The cap is applied before the jitter, so a draw of 299 still adds 299s on top of the hour.
  EXPECT_EQ(p->CalcIncrementingBackOffTime(), 60min + 299s);
}

TEST_F(CommunicatorPlatformTest, FailedBeaconsBackOffAndASuccessResetsTheCount) {
  auto p = Make();
  // Two failures, a success, then a failure. The success resets the count, so the fourth wait
  // starts again at 3 minutes.
  ScriptBeacons({common::Error("dial failed"), common::Error("dial failed"), std::string(),
                 common::Error("dial failed")});
  auto sleeps = RunBeaconLoop(*p, 4);
  // The successful beacon gets the ordinary 90s wait, not a back-off.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{3min, 6min, 90s, 3min}));
  EXPECT_EQ(metrics.Count("platformCommunicator.beaconFail"), 3);
  EXPECT_EQ(metrics.Count("platformCommunicator.beaconSuccess"), 1);
  EXPECT_EQ(metrics.Count("platformCommunicator.getCommandCalled"), 4);
  EXPECT_TRUE(logs.Contains("Beacon failed. Err:dial failed"));
}

TEST_F(CommunicatorPlatformTest, FiveHandlingFailuresInARowPauseFor180Seconds) {
  auto p = Make();
  // A body that is not JSON counts as a received command that failed to handle, so each pass takes
  // the 2s long-beacon wait.
  std::vector<common::Result<std::string>> bad(6, std::string("not json"));
  ScriptBeacons(bad);
  auto sleeps = RunBeaconLoop(*p, 6);
  // The fifth failure in a row replaces the wait with a 180s pause. The count then restarts, so
  // the sixth failure waits 2s again.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{2s, 2s, 2s, 2s, 180s, 2s}));
  EXPECT_EQ(logs.Count("5 handling beacon failures happened in a row. Beacons will back-off for "
                       "for 3m0s"),
            1);
  EXPECT_TRUE(logs.Contains("Handling Beacon failed. Err:Bad requestJson: not json"));
  EXPECT_TRUE(reports.empty());
}

TEST_F(CommunicatorPlatformTest, AHandledResponseResetsTheHandlingFailureCount) {
  auto p = Make();
  // Four failures, a handled "{}", then four more: the run never reaches five in a row, so no 180s
  // pause occurs.
  std::vector<common::Result<std::string>> answers(4, std::string("not json"));
  answers.push_back(std::string("{}"));
  for (int i = 0; i < 4; ++i) answers.push_back(std::string("not json"));
  ScriptBeacons(answers);
  auto sleeps = RunBeaconLoop(*p, 9);
  for (auto s : sleeps) EXPECT_NE(s, 180s);
}

TEST_F(CommunicatorPlatformTest, DebugSettingReachesThePlatformClientBeforeEveryBeacon) {
  WriteSettings(R"({"DebugEnabled":true})");
  auto p = Make();
  // The debug flag from the settings is passed to the SDK before each of the two beacons.
  EXPECT_CALL(*sdk_, SetDebugEnabled(true)).Times(2);
  RunBeaconLoop(*p, 2);
}

TEST_F(CommunicatorPlatformTest, FaultInTheBeaconTaskSendsSigterm) {
  auto p = Make();
  // Throws from inside the beacon, so the loop's fault handling runs instead of its normal return.
  ON_CALL(*sdk_, ConsumeRequestForwardAPI)
      .WillByDefault([](std::stop_token, const std::string&, const std::string&,
                        int) -> common::Result<std::string> { throw std::runtime_error("kaput"); });
  // Called directly on the test thread. It returns after turning the exception into SIGTERM on the
  // signal queue.
  p->BeaconAtIntervals();
  EXPECT_EQ(signals.Receive(), SIGTERM);
  EXPECT_TRUE(logs.Contains("====== Beacon Thread Shutdown ======"));
  // The exception's what() text stands in the panic message's Stack field.
  EXPECT_TRUE(logs.Contains("Panic in BeaconAtIntervals. Will self terminate. Stack: kaput"));
  EXPECT_TRUE(logs.Contains("stacktrace: \n"));
}

TEST_F(CommunicatorPlatformTest, ConfigCheckHandsConfigsToHollisAndRereadsSettings) {
  useChecker = true;
  auto p = Make();
  // The checker returns one configuration with content and one with none. Both are handed to
  // hollis on every pass.
  checker_->configs = {{"ostrel", std::string("x")}, {"bastil", std::nullopt}};
  // Rewrites the settings during the first wait, so the next pass's check re-reads a 10s interval
  // with no jitter.
  clock.SetOnSleep([this](std::chrono::nanoseconds) {
    std::lock_guard lock(fs.mu);
    fs.files[kSettingsPath] =
        R"({"IntervalBetweenShortBeaconsSeconds":10,"BeaconJitterSeconds":0})";
  });
  auto sleeps = RunBeaconLoop(*p, 2);
  // The first wait uses the settings read at construction (90s). The second uses the settings
  // re-read in that pass's check (10s).
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{90s, 10s}));
  EXPECT_EQ(checker_->given, (std::vector<CheckSchedule>{{3, 690s}, {3, 690s}}));
  // The schedule returned after each check follows the re-read interval: it falls by 80s, from
  // 690s to 610s, as the interval drops from 90s to 10s.
  EXPECT_EQ(checker_->returned, (std::vector<CheckSchedule>{{3, 690s}, {3, 610s}}));
  // Two configurations on each of two passes.
  ASSERT_EQ(notifier.configs.size(), 4u);
  // The notifications do not keep the checker's list order: bastil comes before ostrel.
  EXPECT_EQ(notifier.configs[0].component, "bastil");
  EXPECT_EQ(notifier.configs[0].content, "");
  // A configuration without content is sent as empty content with a hash of 32 zero bytes.
  EXPECT_EQ(notifier.configs[0].hash, std::string(32, '\0'));
  EXPECT_FALSE(notifier.configs[0].reRegister);
  EXPECT_EQ(notifier.configs[1].component, "ostrel");
  EXPECT_EQ(notifier.configs[1].content, "x");
  EXPECT_EQ(common::util::GetSHA256ChecksumHexEncoded("x"),
            "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  // The hash is sent as the 32 raw bytes of the SHA-256 digest, not its 64-character hex form. Its
  // first and last bytes equal the first and last hex pairs of the digest above.
  EXPECT_EQ(notifier.configs[1].hash.size(), 32u);
  EXPECT_EQ(static_cast<unsigned char>(notifier.configs[1].hash[0]), 0x2d);
  EXPECT_EQ(static_cast<unsigned char>(notifier.configs[1].hash[31]), 0x81);
}

// Notifications kept back by the notifier's budget go out at the start of the next pass, before
// the pass's own check and beacon.
TEST_F(CommunicatorPlatformTest, EveryPassBeginsAPassOfTheNotifier) {
  useChecker = true;
  auto p = Make();
  checker_->configs = {{"ostrel", std::string("x")}};
  RunBeaconLoop(*p, 2);
  // BeginPass comes before the pass's configuration notifications on each of the two passes.
  EXPECT_EQ(notifier.events,
            (std::vector<std::string>{"pass", "config:ostrel", "pass", "config:ostrel"}));
}

// ---- Intake ----

TEST_F(CommunicatorPlatformTest, CancelAllCommandRoundTrip) {
  auto p = Make();
  // Called directly: handles the body without beaconing.
  auto handled = p->HandleBeaconResponse(kCancelAllBody);
  EXPECT_TRUE(handled.commandReceived);
  ASSERT_TRUE(handled.status.ok());
  // Receipt is reported at once, before any execution, with status RECEIVED and no uploads.
  EXPECT_EQ(
      reports,
      (std::vector<Report>{{"PENDING-on-prem-execution", "RECEIVED", kClientId, "inv-1", {}}}));
  EXPECT_EQ(metrics.Count("platformCommunicator.totalCommandReceived"), 1);
  EXPECT_EQ(metrics.Count("platformCommunicator.commandCancelAllQueuedInvocationsReceived"), 1);
  ASSERT_EQ(incoming.Length(), 1u);

  // No executor claims it: it passes the executor composite untouched.
  queue::ExecutorComposite executors(incoming, outgoing, root.get_token(), signals);
  executors.ExecuteIncomingCRP(incoming.Pop());
  auto crp = outgoing.Pop();
  ASSERT_NE(crp, nullptr);
  EXPECT_EQ(crp->command, "commandCancelAllQueuedInvocations");
  EXPECT_EQ(crp->cmdType, "cancel-all-queued-invocations");
  EXPECT_EQ(crp->invocationType, "osquery/run");
  EXPECT_EQ(crp->originator, "originatorBeaconResponse");
  EXPECT_EQ(crp->osType, "linux");
  EXPECT_EQ(crp->architecture, "amd64");
  EXPECT_EQ(crp->cncComponentVersion, "1.9.1.1");
  EXPECT_EQ(crp->clientID, kClientId);
  EXPECT_EQ(crp->metadata, "meta");
  EXPECT_EQ(crp->destination, "dest");

  // The version argument here must match what CommunicateOutgoingCRP uses, or the expected upload
  // document will not match.
  auto document = crp->ToJson("1.0");
  ASSERT_TRUE(document.ok());
  StorageResponse stored{"up-1", "key/inv-1.json.gz", "bucket-a"};
  // Upload arguments: destination, client ID, invocation type, invocation ID, the packet's JSON,
  // the "json" format and true.
  EXPECT_CALL(*sdk_,
              UploadDataToS3(_, "dest", kClientId, "osquery/run", "inv-1", *document, "json", true))
      .WillOnce(Return(stored));
  reports.clear();
  ASSERT_TRUE(p->CommunicateOutgoingCRP(*crp).ok());
  // After a successful upload the final report is "success" / COMPLETED and carries the storage
  // response.
  EXPECT_EQ(reports, (std::vector<Report>{{"success", "COMPLETED", kClientId, "inv-1",
                                           std::vector<StorageResponse>{stored}}}));
  EXPECT_TRUE(logs.Contains("Uploading Invocation inv-1 to S3..."));
  EXPECT_TRUE(logs.Contains("Uploading Invocation inv-1 to NORDA..."));
}

TEST_F(CommunicatorPlatformTest, AdmissionRuleAdmitsTenWaitingAndRefusesEleven) {
  auto p = Make();
  // Ten packets waiting is still within the rule, so the eleventh is admitted.
  for (int i = 0; i < 10; ++i) incoming.Append(std::make_unique<packet::CommandRequestPacket>());
  EXPECT_TRUE(p->HandleBeaconResponse(kCancelAllBody).status.ok());
  EXPECT_EQ(incoming.Length(), 11u);
  reports.clear();

  // Now eleven are waiting, which is more than ten, so the command is refused and nothing is
  // queued.
  auto handled = p->HandleBeaconResponse(kCancelAllBody);
  EXPECT_TRUE(handled.commandReceived);
  ASSERT_FALSE(handled.status.ok());
  EXPECT_EQ(handled.status.error().message(), "incomingCRPQueue rated limit reached");
  EXPECT_EQ(incoming.Length(), 11u);
  // The refusal produces two ERROR reports: one from the admission rule and one with the error
  // status returned to the caller.
  EXPECT_EQ(reports,
            (std::vector<Report>{
                {"Rated Limit Reached, Try Again Later.", "ERROR", kClientId, "inv-1", {}},
                {"incomingCRPQueue rated limit reached", "ERROR", kClientId, "inv-1", {}}}));
  EXPECT_TRUE(logs.Contains(std::string("Rated Limit Reached, Aborter request from clientID: ") +
                            kClientId + ", InvocationID: inv-1"));
}

TEST_F(CommunicatorPlatformTest, MalformedBodyIsAHandlingFailureWithoutReport) {
  auto p = Make();
  // Cut off mid-object: the body is not empty, so it counts as a command received, yet no
  // invocation ID can be read.
  auto handled = p->HandleBeaconResponse("{\"invocationID\": ");
  EXPECT_TRUE(handled.commandReceived);
  ASSERT_FALSE(handled.status.ok());
  EXPECT_EQ(handled.status.error().message(), "Bad requestJson: {\"invocationID\": ");
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(incoming.Length(), 0u);
}

TEST_F(CommunicatorPlatformTest, LargeBodiesAreLoggedInPartWithTheirLength) {
  auto p = Make();
  // A million spaces after an unfinished object keep the body invalid JSON and far larger than the
  // log excerpt.
  const std::string body = "{\"invocationID\": " + std::string(1'000'000, ' ');
  auto handled = p->HandleBeaconResponse(body);
  ASSERT_FALSE(handled.status.ok());
  // The excerpt keeps the first kLoggedBodyBytes bytes and adds the body's full length in bytes.
  const std::string excerpt = body.substr(0, common::log::kLoggedBodyBytes) + "...[" +
                              std::to_string(body.size()) + " bytes in all]";
  EXPECT_EQ(handled.status.error().message(), "Bad requestJson: " + excerpt);
  EXPECT_TRUE(logs.Contains("HandleBeaconResponse.  Got this request:\n" + excerpt +
                            "\nEnd of input json request."));
  // No log line may grow to the body's size.
  for (const std::string& m : logs.Messages()) EXPECT_LT(m.size(), 10'000u);
}

TEST_F(CommunicatorPlatformTest, AnOversizedInvocationIdIsRefusedWithoutReportOrQueue) {
  auto p = Make();
  // 5 MiB = 5242880 bytes, against the limit of 1024.
  const std::string id(5 * 1024 * 1024, 'i');
  // Each type is refused before any report, hollis notification or queueing.
  for (const std::string cmdType : {"run-script", "bastil-scan"}) {
    auto handled = p->HandleBeaconResponse(R"({"invocationID":")" + id +
                                           R"(","command":{"cmdType":")" + cmdType + R"("}})");
    EXPECT_TRUE(handled.commandReceived);
    ASSERT_FALSE(handled.status.ok());
    EXPECT_EQ(handled.status.error().message(),
              "refusing the command: its invocationID is 5242880 bytes long, the limit is 1024");
  }
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(notifier.commands.empty());
  EXPECT_EQ(incoming.Length(), 0u);
}

TEST_F(CommunicatorPlatformTest, EmptyBodiesAreNothingToDo) {
  auto p = Make();
  auto nil = p->HandleBeaconResponse("");
  EXPECT_FALSE(nil.commandReceived);
  EXPECT_TRUE(nil.status.ok());
  auto empty = p->HandleBeaconResponse("{}");
  EXPECT_FALSE(empty.commandReceived);
  EXPECT_TRUE(empty.status.ok());
  EXPECT_TRUE(logs.Contains("Beacon returned with an empty body. Nothing to do."));
  EXPECT_TRUE(
      logs.Contains("HandleBeaconResponse.  Got this request:\n{}\nEnd of input json request."));
  EXPECT_EQ(metrics.Count("platformCommunicator.totalCommandReceived"), 0);
  EXPECT_TRUE(reports.empty());
}

TEST_F(CommunicatorPlatformTest, UnknownCommandTypeGoesToHollis) {
  auto p = Make();
  // Query, written with a capital Q, is not a known queue command type, so it goes to hollis.
  const std::string body = R"({"invocationID":"inv-9","metadata":"m","destination":"d",
    "command":{"cmdType":"Query","invocationType":"t","commandData": {"k": [1, 2]},
               "parameters":{"path":"/x","timeoutSeconds":5}}})";
  auto handled = p->HandleBeaconResponse(body);
  EXPECT_TRUE(handled.commandReceived);
  EXPECT_TRUE(handled.status.ok());
  ASSERT_EQ(notifier.commands.size(), 1u);
  const CommandStruct& c = notifier.commands[0];
  EXPECT_EQ(c.CommandType, "Query");
  // The command data is passed on as its original JSON text, spacing kept.
  EXPECT_EQ(c.CommandData, R"({"k": [1, 2]})");
  EXPECT_EQ(c.InvocationId, "inv-9");
  EXPECT_EQ(c.InvocationType, "t");
  EXPECT_EQ(c.Destination, "d");
  EXPECT_EQ(c.Metadata, "m");
  // The parameters are re-serialized in a fixed key order, with the unset fields filled in: an
  // empty security block, a maxCpu of 0 and a maxMemory of 0.
  EXPECT_EQ(
      c.Parameters,
      R"({"path":"/x","security":{"sha256Checksum":"","expiry":0},"timeoutSeconds":5,"maxCpu":0,"maxMemory":0})");
  EXPECT_EQ(notifier.reRegisters, std::vector<bool>{false});
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(incoming.Length(), 0u);
}

TEST_F(CommunicatorPlatformTest, HollisRefusingACommandIsOnlyLogged) {
  auto p = Make();
  // Hollis refuses the command. The beacon handling itself still succeeds.
  notifier.commandResult = common::Error("accErrorInternal");
  auto handled =
      p->HandleBeaconResponse(R"({"invocationID":"inv-9","command":{"cmdType":"bastil-scan"}})");
  EXPECT_TRUE(handled.status.ok());
  EXPECT_TRUE(logs.Contains("Unable to send command bastil-scan to hollis: accErrorInternal"));
  EXPECT_TRUE(reports.empty());
}

TEST_F(CommunicatorPlatformTest, EmptyCommandTypeIsReportedAsError) {
  auto p = Make();
  // With no command object the type is empty. The error is reported as ERROR for inv-3 and
  // returned.
  auto handled = p->HandleBeaconResponse(R"({"invocationID":"inv-3"})");
  ASSERT_FALSE(handled.status.ok());
  EXPECT_EQ(handled.status.error().message(), "command type is empty");
  EXPECT_EQ(reports,
            (std::vector<Report>{{"command type is empty", "ERROR", kClientId, "inv-3", {}}}));
  EXPECT_TRUE(logs.Contains("Error handling command inv-3: command type is empty"));
}

TEST_F(CommunicatorPlatformTest, BadCommandBodyIsReportedAndNotQueued) {
  auto p = Make();
  // A "query" without commandData fails to parse. The metric for the command type is counted
  // before parsing fails.
  auto handled =
      p->HandleBeaconResponse(R"({"invocationID":"inv-4","command":{"cmdType":"query"}})");
  ASSERT_FALSE(handled.status.ok());
  const std::string want =
      "Error processing command body: data in CommandData [] cannot be parsed as a string array: "
      "unexpected end of JSON input";
  EXPECT_EQ(handled.status.error().message(), want);
  EXPECT_EQ(reports, (std::vector<Report>{{want, "ERROR", kClientId, "inv-4", {}}}));
  EXPECT_EQ(incoming.Length(), 0u);
  EXPECT_EQ(metrics.Count("platformCommunicator.commandOSqueryRunQueryReceived"), 1);
  EXPECT_TRUE(logs.Contains("Reporting erroneous crp:\n &{invocationID:inv-4 "));
}

TEST_F(CommunicatorPlatformTest, RunScriptAndSetConfigAreQueuedWithTheirFields) {
  auto p = Make();
  // A run-script command: its parameters supply disableEncryption, the signature data and the
  // throttling timeout.
  ASSERT_TRUE(p->HandleBeaconResponse(R"({"invocationID":"s","command":{"cmdType":"run-script",
      "invocationType":"scripts/<platform>","commandData":[],"parameters":{"disableEncryption":true,
      "signature":"sig","security":{"sha256Checksum":"c","expiry":9},"timeoutSeconds":60}}})")
                  .status.ok());
  // A set-config command: its path and content become the first setConfigData entry.
  ASSERT_TRUE(p->HandleBeaconResponse(R"({"invocationID":"c","command":{"cmdType":"set-config",
      "parameters":{"path":"/etc/a.json","content":"{}"}}})")
                  .status.ok());
  // The queue hands packets back in the order they were added.
  auto script = incoming.Pop();
  EXPECT_EQ(script->command, "commandExecuteScript");
  EXPECT_EQ(script->invocationType, "scripts/<platform>");
  EXPECT_TRUE(script->disableEncryption);
  ASSERT_TRUE(script->signatureVerificationData.has_value());
  EXPECT_EQ(script->signatureVerificationData->signature, "sig");
  EXPECT_EQ(script->executeScriptThrottlingData.at("timeoutSeconds"), 60);
  auto config = incoming.Pop();
  EXPECT_EQ(config->command, "commandSetConfig");
  EXPECT_EQ(config->setConfigData.at(0).at("path"), "/etc/a.json");
  EXPECT_EQ(metrics.Count("platformCommunicator.commandExecuteScriptReceived"), 1);
  EXPECT_EQ(metrics.Count("platformCommunicator.commandSetConfigReceived"), 1);
}

// ---- Outgoing ----

TEST_F(CommunicatorPlatformTest, ResultsWithoutUploadReportTheCleanedError) {
  auto p = Make();
  // A set-config result is reported without any upload.
  EXPECT_CALL(*sdk_, UploadDataToS3).Times(0);
  packet::CommandRequestPacket crp;
  crp.command = "commandSetConfig";
  crp.originator = "originatorBeaconResponse";
  crp.invocationID = "inv-5";
  crp.clientID = "cid";
  // The report message is cleaned: here the quotes, the newline and the trailing comma are
  // dropped, leaving "write a failed".
  crp.error = "write \"a\" failed\n,";
  ASSERT_TRUE(p->CommunicateOutgoingCRP(crp).ok());
  EXPECT_EQ(reports,
            (std::vector<Report>{{"write a failed", "COMPLETED", "cid", "inv-5", std::nullopt}}));
}

TEST_F(CommunicatorPlatformTest, PerOutputErrorsTakePrecedenceInTheReport) {
  auto p = Make();
  packet::CommandRequestPacket crp;
  crp.command = "commandOSqueryRunQuery";
  crp.originator = "originatorBeaconResponse";
  crp.invocationID = "inv-6";
  crp.clientID = "cid";
  crp.error = "overall";
  // The per-output errors are taken in commandData order, q1 then q2.
  crp.commandData = std::vector<std::string>{"q1", "q2"};
  crp.response["q1"] = {common::json::Json::object({{"error", "e1"}})};
  crp.response["q2"] = {common::json::Json::object({{"error", "e2"}})};
  // The per-output errors replace the packet's overall error, joined with commas.
  ASSERT_TRUE(p->CommunicateOutgoingCRP(crp).ok());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "e1,e2");
  EXPECT_EQ(reports[0].status, "COMPLETED");
}

TEST_F(CommunicatorPlatformTest, FailedUploadAddsItsErrorAndIsStillReportedCompleted) {
  auto p = Make();
  ON_CALL(*sdk_, UploadDataToS3)
      .WillByDefault(Return(common::Error("UploadDataToS3 response.StatusCode is: 500")));
  packet::CommandRequestPacket crp;
  crp.command = "commandFetchFiles";
  crp.originator = "originatorBeaconResponse";
  crp.invocationID = "inv-7";
  crp.clientID = "cid";
  // A failed upload appends its error to the packet's error.
  crp.error = "partial;";
  // Still ok and reported COMPLETED, without uploads.
  ASSERT_TRUE(p->CommunicateOutgoingCRP(crp).ok());
  EXPECT_EQ(crp.error, "partial;UploadDataToS3 response.StatusCode is: 500");
  EXPECT_EQ(reports, (std::vector<Report>{{"partial;UploadDataToS3 response.StatusCode is: 500",
                                           "COMPLETED", "cid", "inv-7", std::nullopt}}));
}

TEST_F(CommunicatorPlatformTest, EmptyClientIdIsFilledBeforeTheUpload) {
  auto p = Make();
  EXPECT_CALL(*sdk_, UploadDataToS3(_, _, kClientId, _, _, _, "json", true));
  packet::CommandRequestPacket crp;
  crp.command = "commandOSqueryRunQuery";
  // A packet from another originator is uploaded but gets no final report.
  crp.originator = "someoneElse";
  // The packet's empty client ID is replaced with the host's before the upload call, and the
  // upload's response is kept on the packet.
  ASSERT_TRUE(p->CommunicateOutgoingCRP(crp).ok());
  EXPECT_EQ(crp.clientID, kClientId);
  EXPECT_EQ(crp.uploads.size(), 1u);
  EXPECT_TRUE(reports.empty());  // only beacon packets are reported
}

}  // namespace
}  // namespace brantle::beacon
