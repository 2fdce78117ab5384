/*
 * Tests both retry helpers without real waiting. The async Retry runs on a kj EventLoop with a
 * TimerImpl that moves only when the test advances it. The metrics-server loop gets a scripted
 * factory and a sleep function that only records its argument. LogCapture pins the exact log texts
 * and how many times each appears.
 */
#include "hollis/service/retry.h"

#include <gtest/gtest.h>
#include <kj/async.h>
#include <kj/timer.h>

#include <chrono>
#include <vector>

#include "testing/log_capture.h"

namespace hollis::service {
namespace {

// A metrics server whose every method does nothing and succeeds. It only gives the factory a
// non-null object to return.
class NoMetrics final : public metrics::MetricsServer {
 public:
  void Start() override {}
  void AddRegistry(const std::string&) override {}
  common::Status RemoveRegistry(const std::string&) override { return common::Status::Ok(); }
  common::Status ReportMetric(const std::string&, const std::string&, const std::string&,
                              const std::string&, int64_t,
                              const std::map<std::string, std::string>&) override {
    return common::Status::Ok();
  }
  kj::Promise<common::Status> SendMetrics(std::string) override { return common::Status::Ok(); }
};

class IgnoreErrors final : public kj::TaskSet::ErrorHandler {
 public:
  // Any exception escaping a retry task is reported as a test failure rather than dropped.
  void taskFailed(kj::Exception&&) override { ADD_FAILURE() << "retry task failed"; }
};

TEST(RetryTest, SucceedingAtOnceStartsNoTask) {
  kj::EventLoop loop;
  kj::WaitScope ws(loop);
  // The timer starts at the origin and moves only through advanceTo, so each interval boundary is
  // crossed on purpose.
  kj::TimerImpl timer(kj::origin<kj::TimePoint>());
  IgnoreErrors errors;
  kj::TaskSet tasks(errors);
  int calls = 0;
  testing_support::LogCapture logs;
  Retry(
      [&calls]() {
        ++calls;
        return common::Status::Ok();
      },
      std::chrono::seconds(10), timer, tasks);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(tasks.isEmpty());
  EXPECT_TRUE(logs.Messages().empty());
}

TEST(RetryTest, RetriesEveryIntervalUntilItSucceeds) {
  kj::EventLoop loop;
  kj::WaitScope ws(loop);
  kj::TimerImpl timer(kj::origin<kj::TimePoint>());
  IgnoreErrors errors;
  kj::TaskSet tasks(errors);
  int calls = 0;
  testing_support::LogCapture logs;
  Retry(
      [&calls]() -> common::Status {
        ++calls;
        if (calls < 3) return common::Error("watch failed");
        return common::Status::Ok();
      },
      std::chrono::seconds(10), timer, tasks);
  EXPECT_EQ(calls, 1);

  // At 9 seconds the 10-second delay has not elapsed, so polling must not rerun the operation.
  timer.advanceTo(timer.now() + 9 * kj::SECONDS);
  ws.poll();
  EXPECT_EQ(calls, 1);
  // Reaching exactly 10 seconds fires the timer, and poll then runs the continuation, which makes
  // the second call.
  timer.advanceTo(timer.now() + 1 * kj::SECONDS);
  ws.poll();
  EXPECT_EQ(calls, 2);
  timer.advanceTo(timer.now() + 10 * kj::SECONDS);
  ws.poll();
  EXPECT_EQ(calls, 3);
  // The third call succeeds, so the chain resolves and the TaskSet empties. Two failures before it
  // mean exactly two retry log lines.
  EXPECT_TRUE(tasks.isEmpty());
  EXPECT_EQ(logs.Count("Error starting server selector config montioring. Will try again in 10 "
                       "seconds: watch failed."),
            2);
}

TEST(MetricsServerRetryTest, GivesUpAfter181AttemptsOver900Seconds) {
  testing_support::LogCapture logs;
  int attempts = 0;
  std::vector<std::chrono::seconds> sleeps;
  // Every attempt fails, so all 181 are made. That gives 181 failure lines, 180 recorded sleeps of
  // 5 seconds each, and a wait-message counter running from 0 to 179.
  auto result = CreateMetricsServerWithRetry(
      [&attempts]() -> common::Result<std::unique_ptr<metrics::MetricsServer>> {
        ++attempts;
        return common::Error("open heartbeat: no such file");
      },
      [&sleeps](std::chrono::seconds d) { sleeps.push_back(d); });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "Still failing to load the region info after 900 seconds. Hollis will abort.");
  EXPECT_EQ(attempts, 181);
  ASSERT_EQ(sleeps.size(), 180u);
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::seconds(5));
  EXPECT_EQ(logs.Count("Failed to create metrics server: open heartbeat: no such file"), 181);
  EXPECT_TRUE(logs.Contains(
      "The next attempt to fetch the region info will happen in 5 seconds. Retry counter: 0."));
  EXPECT_TRUE(logs.Contains(
      "The next attempt to fetch the region info will happen in 5 seconds. Retry counter: 179."));
  EXPECT_FALSE(logs.Contains("Retry counter: 180."));
}

TEST(MetricsServerRetryTest, StopsRetryingOnSuccess) {
  testing_support::LogCapture logs;
  int attempts = 0;
  int sleeps = 0;
  auto result = CreateMetricsServerWithRetry(
      [&attempts]() -> common::Result<std::unique_ptr<metrics::MetricsServer>> {
        // Attempts 1 and 2 fail and attempt 3 succeeds. So two sleeps happen, and the last wait
        // message carries counter 1.
        if (++attempts < 3) return common::Error("no region");
        return std::unique_ptr<metrics::MetricsServer>(std::make_unique<NoMetrics>());
      },
      [&sleeps](std::chrono::seconds) { ++sleeps; });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(sleeps, 2);
  EXPECT_TRUE(logs.Contains("Retry counter: 1."));
  EXPECT_FALSE(logs.Contains("Retry counter: 2."));
}

}  // namespace
}  // namespace hollis::service
