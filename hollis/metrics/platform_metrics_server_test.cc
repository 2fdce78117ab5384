#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/compat/http.h>
#include <kj/timer.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "hollis/metrics/metrics_server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace hollis::metrics {
namespace {

// Answers every upload with a set status and keeps what was sent.
class RecordingProxy final : public proxy::ProxyHandler {
 public:
  // Records the method, URL and Type header once the whole body is read, then answers with the set
  // status and an empty body.
  kj::Promise<void> request(kj::HttpMethod method, kj::StringPtr url,
                            const kj::HttpHeaders& headers, kj::AsyncInputStream& body,
                            Response& response) override {
    std::string line = std::string(kj::str(method).cStr()) + " " + url.cStr();
    headers.forEach([&line](kj::StringPtr name, kj::StringPtr value) {
      if (name == "Type") line += " Type=" + std::string(value.cStr());
    });
    return body.readAllText().then([this, line, &response](kj::String text) {
      requests.push_back(line);
      bodies.push_back(text.cStr());
      kj::HttpHeaders out(table_);
      auto stream = response.send(status, "X", out, uint64_t(0));
      return kj::Promise<void>(kj::READY_NOW).attach(kj::mv(stream));
    });
  }
  common::Status StartConfMonitor() override { return common::Status::Ok(); }

  unsigned status = 200;
  std::vector<std::string> requests;
  std::vector<std::string> bodies;

 private:
  // The header table is heap-owned so that the reference member stays valid.
  std::unique_ptr<kj::HttpHeaderTable> tableOwn_ = std::make_unique<kj::HttpHeaderTable>();
  kj::HttpHeaderTable& table_ = *tableOwn_;
};

class PlatformMetricsServerTest : public ::testing::Test {
 protected:
  PlatformMetricsServerTest() {
    ::setenv("BOOTSTRAP_CLIENT_ID", "0123456789abcdef0123456789abcdef", 1);
    ::setenv("ORVANE_INGRESS_DOMAIN", "orvane.example", 1);
    dir_.WriteFile("components/bootstrap/common/last_successful_heartbeat_info.json",
                   R"({"Region":"us1"})");
    // The metrics file's directory is created so overflowing payloads can be written there.
    std::filesystem::create_directories(std::filesystem::path(paths_.MetricsFile).parent_path());
  }

  std::unique_ptr<MetricsServer> Server() {
    // A bound of 1 makes the initial delay exactly 0, and a 0 ms CPU measurement lets a cycle's
    // sampling finish inside AdvanceTo.
    auto s = NewMetricsServer(paths_, config_, *proxy_, core_, "9.9", *timer_,
                              MetricsTiming{.interval = std::chrono::seconds(3600),
                                            .initialDelayBound = std::chrono::seconds(1),
                                            .cpuMeasurement = std::chrono::milliseconds(0)});
    EXPECT_TRUE(s.ok());
    return s.ok() ? std::move(*s) : nullptr;
  }

  // Runs one upload cycle: the timers due by `t` fire and the loop settles.
  void AdvanceTo(kj::Duration t) {
    // Takes forty 5 ms steps past t and polls before and after each timer move, so every chained
    // promise (timer, HTTP exchange, next step) can settle. With the hourly interval, only the
    // cycle due at t fires.
    for (int step = 1; step <= 40; ++step) {
      io_->waitScope.poll();
      timer_->advanceTo(kj::origin<kj::TimePoint>() + t + step * 5 * kj::MILLISECONDS);
      io_->waitScope.poll();
    }
  }

  testing_support::TempDir dir_;
  common::layout::HollisPathConfig paths_ =
      common::layout::NewHollisPathConfig(dir_.path().string());
  common::layout::AllConfig config_{&paths_};
  std::unique_ptr<kj::AsyncIoContext> io_ =
      std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo());
  std::unique_ptr<kj::TimerImpl> timer_ =
      std::make_unique<kj::TimerImpl>(kj::origin<kj::TimePoint>());
  std::unique_ptr<RecordingProxy> proxy_ = std::make_unique<RecordingProxy>();
  std::shared_ptr<registry::Registry> core_ = std::make_shared<registry::Registry>("hollis");
};

TEST_F(PlatformMetricsServerTest, ReportsByKindAndRegistry) {
  auto server = Server();
  // Reporting to a component that was never added fails. The summary kind is accepted but recorded
  // nowhere, which the single metric checked below confirms.
  EXPECT_EQ(server->ReportMetric("x", "n", "counter", "l", 1, {}).error().message(),
            "registry not added");
  server->AddRegistry("comp");
  EXPECT_TRUE(server->ReportMetric("comp", "n", "counter", "l", 2, {}).ok());
  EXPECT_TRUE(server->ReportMetric("comp", "n", "summary", "l", 2, {}).ok());
  EXPECT_EQ(server->RemoveRegistry("hollis").error().message(), "cannot remove core registry");
  server->Start();
  // The initial delay is 0, so the first cycle runs now and sends one payload for comp and one for
  // the core registry.
  AdvanceTo(0 * kj::SECONDS);
  ASSERT_EQ(proxy_->requests.size(), 2u);
  for (const auto& r : proxy_->requests) {
    EXPECT_EQ(r, "PUT https://us1.api.orvane.example/v1/beacon/hollis Type=metrics");
  }
  bool sawComp = false;
  for (const auto& b : proxy_->bodies) {
    auto j = nlohmann::json::parse(b);
    if (j["component"] == "comp") {
      sawComp = true;
      ASSERT_EQ(j["metrics"].size(), 1u);
      EXPECT_EQ(j["metrics"][0]["value"], 2);
      EXPECT_EQ(j["common_tags"]["platform"], "linux");
    } else {
      // Only the core payload carries component_version, and the sampled gauge shows the service
      // figures went in.
      EXPECT_EQ(j["common_tags"]["component_version"], "9.9");
      EXPECT_NE(b.find("active_communicator_count"), std::string::npos);
    }
  }
  EXPECT_TRUE(sawComp);
  // The next hour carries nothing new for "comp": only the core payload goes out.
  AdvanceTo(3600 * kj::SECONDS);
  EXPECT_EQ(proxy_->requests.size(), 3u);
}

TEST_F(PlatformMetricsServerTest, ElevenFailedHoursSpillTheOldestToTheFile) {
  proxy_->status = 500;
  auto server = Server();
  // Capture starts before Start so that the failure logs of every cycle are seen.
  testing_support::LogCapture logs;
  server->Start();
  // Hours 0 to 9 each add the core payload and fail, which leaves ten waiting. At hour 10 the
  // eleventh push sends the oldest (hour 0's) to the file, and the remaining ten fail again.
  for (int hour = 0; hour < 11; ++hour) AdvanceTo(hour * 3600 * kj::SECONDS);
  EXPECT_TRUE(logs.Contains("Failed to send metrics. Error: request failed, status code: 500"));
  std::ifstream file(paths_.MetricsFile);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(file, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  // bodies[0] is the first attempt, made at hour 0, of the payload that spilled.
  EXPECT_EQ(lines[0], proxy_->bodies[0]);
  // The platform is back: the new payload joins the ten waiting (the oldest of them goes to the
  // file) and the ten go out in order.
  proxy_->status = 200;
  size_t before = proxy_->requests.size();
  AdvanceTo(11 * 3600 * kj::SECONDS);
  // Hour 11's push spills hour 1's payload and leaves ten, hours 2 to 11, which all go out.
  EXPECT_EQ(proxy_->requests.size() - before, 10u);
  AdvanceTo(12 * 3600 * kj::SECONDS);
  // Hour 12 has one fresh payload and nothing waiting.
  EXPECT_EQ(proxy_->requests.size() - before, 11u);
}

}  // namespace
}  // namespace hollis::metrics
