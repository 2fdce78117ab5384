#include "tools/platform_sim/platform_routes.h"

#include <gtest/gtest.h>
#include <kj/async.h>
#include <kj/timer.h>

#include <nlohmann/json.hpp>

#include "common/util/gzip.h"
#include "testing/fake_clock.h"
#include "tools/platform_sim/sim_test_util.h"

namespace platform_sim {
namespace {

using nlohmann::json;
using test::kClientId;
using test::MakeRequest;
using test::SignLikeHost;

constexpr char kApi[] = "us1.api.orvane.example";
constexpr char kStorageHost[] = "us1.storage.orvane.example";
const std::string kPollPath =
    std::string("/v1/forward/osquery/v3/_orgId_/") + kClientId + "/osquery/invocation";

class PlatformRoutesTest : public ::testing::Test {
 protected:
  // The KJ members may throw from their destructors; a test fixture must not.
  ~PlatformRoutesTest() noexcept override {}

  SimRequest Signed(std::string method, std::string target, std::string body = "",
                    std::initializer_list<std::pair<const char*, std::string>> headers = {}) {
    SimRequest r = MakeRequest(std::move(method), kApi, std::move(target), std::move(body));
    for (const auto& [n, v] : headers) r.headers.Set(n, v);
    SignLikeHost(r, identity_);
    return r;
  }
  SimResponse Send(SimRequest r) { return routes_.Handle(std::move(r)).wait(ws_); }
  void advance(kj::Duration d) { timer_.advanceTo(timer_.now() + d); }

  kj::EventLoop loop_;
  kj::WaitScope ws_{loop_};
  kj::TimerImpl timer_{kj::origin<kj::TimePoint>()};
  testing_support::FakeClock clock_;
  PlatformState state_{timer_};
  HostIdentity identity_ = test::FixedIdentity();
  bool credsReadable_ = true;
  PlatformRoutes routes_{state_, timer_, clock_,
                         [this]() -> common::Result<HostIdentity> {
                           if (!credsReadable_) return common::Error("open client.crt: gone");
                           return identity_;
                         },
                         RoutesConfig{kClientId, 60 * kj::SECONDS}};
};

TEST_F(PlatformRoutesTest, StorageUploadIsGunzippedAndDescribed) {
  const std::string doc = R"({"result":"ok"})";
  SimResponse res =
      Send(Signed("PUT", "/webapi/v1/storage/results/linux", common::util::GzipCompress(doc),
                  {{"Compression-Extension", "gz"},
                   {"File-Extension", "json"},
                   {"Event-Type", "linux"},
                   {"Event-Subtype", "inv-7"},
                   {"Event-Filename", "result.json"}}));
  ASSERT_EQ(res.status, 200) << res.body;
  json answer = json::parse(res.body);
  EXPECT_EQ(answer["uploadId"], "upload-000001");
  EXPECT_EQ(answer["key"], "results/linux/upload-000001.json");
  EXPECT_EQ(answer["bucket"], "platform-sim-results");

  ASSERT_EQ(state_.store.uploads().size(), 1u);
  const Upload& u = state_.store.uploads()[0];
  EXPECT_EQ(u.data, doc);
  EXPECT_TRUE(u.compressed);
  EXPECT_EQ(u.destination, "results/linux");
  EXPECT_EQ(u.eventType, "linux");
  EXPECT_EQ(u.eventSubtype, "inv-7");
  EXPECT_EQ(u.fileExtension, "json");
  EXPECT_EQ(u.eventFilename, "result.json");

  const RecordedRequest& rec = state_.requests.all().back();
  EXPECT_TRUE(rec.accepted);
  EXPECT_TRUE(rec.bodyDecoded);
  EXPECT_EQ(rec.body, doc);
  EXPECT_EQ(rec.status, 200);
}

TEST_F(PlatformRoutesTest, UncompressedUploadAndPlainBodyMarkedGzAreKeptAsSent) {
  // The JSON requests say "gz" without compressing; a zip upload says nothing.
  ASSERT_EQ(Send(Signed("PUT", "/webapi/v1/storage/d", "PK\x03\x04zip",
                        {{"File-Extension", "zip"}, {"Compression-Extension", "gz"}}))
                .status,
            200);
  EXPECT_EQ(state_.store.uploads().back().data, "PK\x03\x04zip");
  EXPECT_FALSE(state_.store.uploads().back().compressed);
  EXPECT_FALSE(state_.requests.all().back().bodyDecoded);
}

TEST_F(PlatformRoutesTest, BrokenGzipBodyIsRefused) {
  std::string broken = common::util::GzipCompress("some data").substr(0, 12);
  SimResponse res =
      Send(Signed("PUT", "/webapi/v1/storage/d", broken, {{"Compression-Extension", "gz"}}));
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(state_.store.uploads().empty());
}

TEST_F(PlatformRoutesTest, BadSignatureIsRejectedAndRecorded) {
  SimRequest r = Signed("PUT", "/webapi/v1/beacon/osquery", R"({"status":"RECEIVED"})",
                        {{"Type", "updateStatus"}});
  r.body = R"({"status":"COMPLETED"})";
  SimResponse res = Send(std::move(r));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(json::parse(res.body)["error"], "signature mismatch");
  EXPECT_TRUE(state_.store.statusReports.empty());
  const RecordedRequest& rec = state_.requests.all().back();
  EXPECT_FALSE(rec.accepted);
  EXPECT_EQ(rec.reason, "signature mismatch");
  EXPECT_EQ(rec.status, 401);
}

TEST_F(PlatformRoutesTest, UnreadableHostCredentialsRejectEverySignedRequest) {
  credsReadable_ = false;
  SimResponse res = Send(Signed("PUT", "/webapi/v1/beacon/pelorin", "{}", {{"Type", "config"}}));
  EXPECT_EQ(res.status, 401);
  EXPECT_NE(res.body.find("host credentials unreadable"), std::string::npos);
}

TEST_F(PlatformRoutesTest, StatusReportIsKeptAndAnswered202) {
  SimResponse res = Send(Signed("PUT", "/webapi/v1/beacon/osquery",
                                R"({"message":"success","status":"COMPLETED","uploads":null})",
                                {{"Type", "updateStatus"}, {"Invocation-ID", "inv-1"}}));
  EXPECT_EQ(res.status, 202);
  ASSERT_EQ(state_.store.statusReports.size(), 1u);
  EXPECT_EQ(state_.store.statusReports[0].invocationId, "inv-1");
  EXPECT_EQ(json::parse(state_.store.statusReports[0].body)["status"], "COMPLETED");
  EXPECT_EQ(Send(Signed("PUT", "/webapi/v1/beacon/osquery", "{}", {{"Type", "other"}})).status,
            400);
}

TEST_F(PlatformRoutesTest, ConfigBeaconAnswersTheConfiguredList) {
  const std::string beacon = R"({"clientId":"x","configurationChecksumForComponent":{}})";
  SimResponse res = Send(Signed("PUT", "/webapi/v1/beacon/pelorin", beacon, {{"Type", "config"}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "[]");
  state_.store.componentConfigs = R"([{"config":"a: 1","component":"Ostrel"}])";
  res = Send(Signed("PUT", "/webapi/v1/beacon/pelorin", beacon, {{"Type", "config"}}));
  EXPECT_EQ(res.body, state_.store.componentConfigs);
  EXPECT_EQ(state_.store.configBeacons.size(), 2u);
  EXPECT_EQ(state_.store.configBeacons[0].body, beacon);
}

TEST_F(PlatformRoutesTest, MetricsFromBothServicesAreKept) {
  EXPECT_EQ(Send(Signed("PUT", "/webapi/v1/beacon/pelorin", R"({"time":1})", {{"Type", "metrics"}}))
                .status,
            200);
  EXPECT_EQ(Send(Signed("PUT", "/v1/beacon/hollis", R"({"time":2})", {{"Type", "metrics"}})).status,
            200);
  ASSERT_EQ(state_.store.metrics.size(), 2u);
  EXPECT_EQ(state_.store.metrics[1].path, "/v1/beacon/hollis");
}

TEST_F(PlatformRoutesTest, ComponentEventsAreKept) {
  EXPECT_EQ(Send(Signed("PUT", "/v1/forward/Ostrel/events", "evt")).status, 200);
  ASSERT_EQ(state_.store.events.size(), 1u);
  EXPECT_EQ(state_.store.events[0].path, "/v1/forward/Ostrel/events");
}

TEST_F(PlatformRoutesTest, WorkPollHoldsUntilACommandArrives) {
  auto poll = routes_.Handle(Signed("GET", kPollPath + "?waitTimeSeconds=20"));
  EXPECT_FALSE(poll.poll(ws_));
  EXPECT_EQ(state_.requests.all().back().status, 0);  // no answer yet
  advance(19 * kj::SECONDS);
  EXPECT_FALSE(poll.poll(ws_));
  state_.commands.Push(R"({"invocationID":"inv-9"})");
  SimResponse res = poll.wait(ws_);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"invocationID":"inv-9"})");
  EXPECT_EQ(state_.requests.all().back().status, 200);
}

TEST_F(PlatformRoutesTest, WorkPollWaitIsCappedAndEndsIn204) {
  auto poll = routes_.Handle(Signed("GET", kPollPath + "?waitTimeSeconds=3600"));
  advance(59 * kj::SECONDS);
  EXPECT_FALSE(poll.poll(ws_));
  advance(1 * kj::SECONDS);
  SimResponse res = poll.wait(ws_);
  EXPECT_EQ(res.status, 204);
  EXPECT_TRUE(res.body.empty());
}

TEST_F(PlatformRoutesTest, WorkPollWithoutWaitAnswersAtOnce) {
  EXPECT_EQ(Send(Signed("GET", kPollPath)).status, 204);
  EXPECT_EQ(Send(Signed("GET", kPollPath + "?waitTimeSeconds=0")).status, 204);
  EXPECT_EQ(Send(Signed("GET", kPollPath + "?waitTimeSeconds=soon")).status, 400);
  const std::string other =
      "/v1/forward/osquery/v3/_orgId_/ffffffffffffffffffffffffffffffff/osquery/invocation";
  EXPECT_EQ(Send(Signed("GET", other)).status, 403);
}

TEST_F(PlatformRoutesTest, ScriptFetchByHash) {
  state_.store.scripts["abc"] = R"({"commands":["id"]})";
  const std::string path = "/v1/forward/endpoint-script-execution-service-get-script";
  SimResponse res =
      Send(Signed("GET", path, R"({"scriptHash":"abc"})", {{"Content-Type", "application/json"}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"commands":["id"]})");
  EXPECT_EQ(Send(Signed("GET", path, R"({"scriptHash":"def"})")).status, 404);
  EXPECT_EQ(Send(Signed("GET", path, "")).status, 404);
}

TEST_F(PlatformRoutesTest, CannedResponsesOverrideAndUnknownPathsAre404) {
  EXPECT_EQ(Send(Signed("GET", "/v1/forward/some-service")).status, 404);
  state_.store.canned.push_back({"GET", "/v1/forward/some-service", 200, "text/plain", "hello"});
  SimResponse res = Send(Signed("GET", "/v1/forward/some-service?x=1"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hello");
  EXPECT_EQ(Send(Signed("POST", "/nothing/here")).status, 404);
}

TEST_F(PlatformRoutesTest, StatusFaultsApplyCountTimesThenStop) {
  state_.faults.Add(Fault{"PUT", "/webapi/v1/storage/", 500, "down", 0, false, 2, ""});
  for (int i = 0; i < 2; ++i) {
    SimResponse res = Send(Signed("PUT", "/webapi/v1/storage/d", "x"));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "down");
  }
  EXPECT_TRUE(state_.store.uploads().empty());
  EXPECT_EQ(Send(Signed("PUT", "/webapi/v1/storage/d", "x")).status, 200);
}

TEST_F(PlatformRoutesTest, PassThroughFaultKeepsTheWorkButChangesTheStatus) {
  state_.faults.Add(Fault{"", "/webapi/v1/storage/", 201, "", 0, true, 1, ""});
  SimResponse res = Send(Signed("PUT", "/webapi/v1/storage/d", "x"));
  EXPECT_EQ(res.status, 201);
  EXPECT_TRUE(json::parse(res.body).contains("bucket"));
  EXPECT_EQ(state_.store.uploads().size(), 1u);
}

TEST_F(PlatformRoutesTest, DelayFaultHoldsTheAnswer) {
  state_.faults.Add(Fault{"", "/webapi/v1/beacon/osquery", 0, "", 1500, false, 1, ""});
  auto pending =
      routes_.Handle(Signed("PUT", "/webapi/v1/beacon/osquery", "{}", {{"Type", "updateStatus"}}));
  advance(1499 * kj::MILLISECONDS);
  EXPECT_FALSE(pending.poll(ws_));
  advance(1 * kj::MILLISECONDS);
  EXPECT_EQ(pending.wait(ws_).status, 202);
}

TEST_F(PlatformRoutesTest, DeliveryFaultsMarkTheNormalOrTheFaultedAnswer) {
  state_.faults.Add(Fault{"", "/webapi/v1/beacon/osquery", 0, "", 0, false, 1, "reset"});
  state_.faults.Add(Fault{"", "/webapi/v1/storage/", 200, "{}", 0, false, 1, "trickle"});
  SimResponse normal =
      Send(Signed("PUT", "/webapi/v1/beacon/osquery", "{}", {{"Type", "updateStatus"}}));
  EXPECT_EQ(normal.status, 202);
  EXPECT_EQ(normal.delivery, Delivery::kReset);
  SimResponse faulted = Send(Signed("PUT", "/webapi/v1/storage/d", "x"));
  EXPECT_EQ(faulted.body, "{}");
  EXPECT_EQ(faulted.delivery, Delivery::kTrickle);
  EXPECT_EQ(Send(Signed("PUT", "/webapi/v1/storage/d", "x")).delivery, Delivery::kWhole);
}

TEST_F(PlatformRoutesTest, RejectedRequestsDoNotUseUpFaults) {
  state_.faults.Add(Fault{"", "/webapi/v1/storage/", 500, "", 0, false, 1, ""});
  SimRequest bad = Signed("PUT", "/webapi/v1/storage/d", "x");
  bad.headers.Set("Client-ID", "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(Send(std::move(bad)).status, 401);
  EXPECT_EQ(Send(Signed("PUT", "/webapi/v1/storage/d", "x")).status, 500);
}

TEST_F(PlatformRoutesTest, StorageHostTakesUnsignedRequestsWithTheClientId) {
  SimRequest r =
      MakeRequest("PUT", kStorageHost, "/bucket/file.bin", common::util::GzipCompress("payload"));
  r.headers.Set("Compression-Extension", "gz");
  EXPECT_EQ(Send(r).status, 401);
  r.headers.Set("Client-ID", kClientId);
  SimResponse res = Send(r);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(state_.store.uploads().back().data, "payload");
  EXPECT_EQ(state_.store.uploads().back().host, kStorageHost);
  EXPECT_EQ(state_.requests.all().back().listener, "storage");
}

TEST(IsStorageHostTest, LabelNamedStorage) {
  EXPECT_TRUE(IsStorageHost("us1.storage.orvane.example"));
  EXPECT_TRUE(IsStorageHost("storage.main.orvane.example"));
  EXPECT_FALSE(IsStorageHost("us1.api.orvane.example"));
  EXPECT_FALSE(IsStorageHost("storagex.orvane.example"));
  EXPECT_FALSE(IsStorageHost(""));
}

}  // namespace
}  // namespace platform_sim
