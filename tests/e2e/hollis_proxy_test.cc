// Components' requests through hollis's proxy socket reach the simulator: signed for the API
// host, unsigned for the storage host, over the route the server files and the proxy settings
// choose.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/util/gzip.h"
#include "tests/e2e/hollis_proxy_fixture.h"
#include "tests/e2e/platform_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::BuiltProgram;
using testing_support::ChildProcess;
using testing_support::ReadFileOrEmpty;
using testing_support::WaitUntil;

TEST_F(HollisProxyTest, ApiRequestsAreSignedStorageRequestsAreNot) {
  StartSim();
  WriteServers({{Direct("us1"), 1}}, {Direct("us1")});
  StartHollis();

  Answer api = Put(ApiHost("us1"), "/v1/forward/test_component/_clientId_", R"({"event":1})");
  if (api.code != CURLE_OK) std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(api.code, CURLE_OK) << hollis_->Stderr() << HollisLog();
  EXPECT_EQ(api.status, 200) << api.body << HollisLog();
  json seen = admin().WaitFor("/admin/requests?path=/v1/forward/test_component/",
                              [](const json&) { return true; });
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen["verdict"], "accepted") << seen.dump();
  EXPECT_EQ(seen["path"], std::string("/v1/forward/test_component/") + kClientId);
  EXPECT_EQ(seen["body"], R"({"event":1})");
  EXPECT_EQ(HeaderOf(seen, "Component-ID"), "");
  EXPECT_NE(HeaderOf(seen, "Authorization"), "");

  Answer storage = Put(StorageHost("us1"), "/bucket/object-1", "stored bytes");
  EXPECT_EQ(storage.status, 200) << storage.body << HollisLog();
  json upload =
      admin().WaitFor("/admin/requests?path=/bucket/object-1", [](const json&) { return true; });
  ASSERT_FALSE(upload.is_null());
  EXPECT_EQ(upload["verdict"], "accepted");
  EXPECT_EQ(HeaderOf(upload, "Client-ID"), kClientId);
  EXPECT_EQ(HeaderOf(upload, "Authorization"), "");
  EXPECT_EQ(HeaderOf(upload, "Domain-ID"), "");
  EXPECT_NE(HeaderOf(upload, "Message-ID"), "");
  EXPECT_TRUE(HollisLogHas("[Request Success] Component-ID:test_component, Type:, Method:PUT"))
      << HollisLog();

  // A host no provider knows is refused before anything is sent.
  Answer foreign = Put("elsewhere.example.test", "/x", "{}");
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body, "Server Error: failed to process request\n");
}

TEST_F(HollisProxyTest, RefusedRouteFailsOverAndServerFileEditsApply) {
  StartSim();
  const std::string dead = "http://127.0.0.1:" + std::to_string(kDeadPort);
  // Only an unreachable proxy at first.
  WriteServers({{dead, 0.5}}, {dead});
  StartHollis();
  Answer refused = Put(ApiHost("us1"), "/v1/forward/test_component", "{}");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "Server Error: request failed to reach the platform\n");
  EXPECT_TRUE(HollisLogHas("[Request Failure]")) << HollisLog();

  // The file changes: the unreachable proxy first, then the direct route.
  WriteServers({{dead, 0.5}, {Direct("us1"), 1}}, {dead, Direct("us1")});
  ASSERT_TRUE(WaitUntil([&] { return HollisLogHas("Found 2 available servers"); })) << HollisLog();
  Answer first = Put(ApiHost("us1"), "/v1/forward/test_component", "{}");
  EXPECT_EQ(first.status, 500);
  Answer next = Put(ApiHost("us1"), "/v1/forward/test_component", "{}");
  EXPECT_EQ(next.status, 200) << next.body << HollisLog();
}

TEST_F(HollisProxyTest, PlatformAnswersPassThroughUnchanged) {
  StartSim();
  WriteServers({{Direct("us1"), 1}}, {Direct("us1")});
  StartHollis();
  ASSERT_EQ(
      admin().Post("/admin/faults",
                   R"({"path":"/v1/forward/busy","status":503,"body":"try later","count":-1})"),
      200);
  Answer busy = Put(ApiHost("us1"), "/v1/forward/busy", "{}");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "try later");
  // A platform answer is not the route's fault: the next request goes the same way.
  Answer ok = Put(ApiHost("us1"), "/v1/forward/test_component", "{}");
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(HollisLogHas("Found 0 available servers"));
}

TEST_F(HollisProxyTest, ThroughAnAuthenticatingProxyFromTheConfigFile) {
  StartSim();
  StartTinyproxy();
  const std::string proxyServer = "http://127.0.0.1:" + std::to_string(kProxyPort);
  std::ofstream(host_->bootstrapCommon() / "proxy.config")
      << R"({"HTTPS":"http://user:pass@127.0.0.1:)" << kProxyPort << R"("})";
  // The proxy is measured but not configured: as the system proxy it still comes first.
  WriteServers({{Direct("us1"), 0.1}, {proxyServer, 5}}, {Direct("us1")});
  StartHollis();
  Answer api = Put(ApiHost("us1"), "/v1/forward/test_component", "{}");
  EXPECT_EQ(api.status, 200) << api.body << HollisLog();
  EXPECT_NE(ProxyLog().find("CONNECT"), std::string::npos) << ProxyLog();
  EXPECT_TRUE(HollisLogHas("Transport:" + proxyServer)) << HollisLog();
  EXPECT_EQ(HollisLog().find("user:pass"), std::string::npos);
}

TEST_F(HollisProxyTest, EnvironmentProxyAndItsBypass) {
  StartSim();
  StartTinyproxy();
  const std::string proxyServer = "http://127.0.0.1:" + std::to_string(kProxyPort);
  WriteServers({{Direct("us1"), 0.1}, {proxyServer, 5}}, {Direct("us1")});
  StartHollis({{"HTTPS_PROXY", "http://user:pass@127.0.0.1:" + std::to_string(kProxyPort)}});
  Answer api = Put(ApiHost("us1"), "/v1/forward/test_component", "{}");
  EXPECT_EQ(api.status, 200) << api.body << HollisLog();
  EXPECT_NE(ProxyLog().find("CONNECT"), std::string::npos) << ProxyLog();
  EXPECT_TRUE(
      HollisLogHas("Found system proxy info:  Environment[HTTPS_PROXY]|http://"
                   "<username>:<password>@127.0.0.1:3128"))
      << HollisLog();
  EXPECT_EQ(HollisLog().find("user:pass"), std::string::npos);
}

TEST_F(HollisProxyTest, NoProxyBypassesTheEnvironmentProxy) {
  StartSim();
  WriteServers({{Direct("us1"), 0.1}}, {Direct("us1")});
  // The proxy named here is not even running: the platform is bypassed, so it is never used.
  StartHollis(
      {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(kDeadPort)}, {"NO_PROXY", kDomain}});
  Answer api = Put(ApiHost("us1"), "/v1/forward/test_component", "{}");
  EXPECT_EQ(api.status, 200) << api.body << HollisLog();
  EXPECT_TRUE(HollisLogHas("bypass=true")) << HollisLog();
}

TEST_F(HollisProxyTest, LargeStorageUploadStreams) {
  StartSim();
  WriteServers({{Direct("us1"), 1}}, {Direct("us1")});
  StartHollis();
  constexpr uint64_t kSize = 100ull << 20;
  Answer up = Send(socket_, PutTo("http://" + StorageHost("us1") + "/bucket/large", "")
                                .Header("Component-ID: test_component")
                                .Generated(kSize));
  EXPECT_EQ(up.code, CURLE_OK);
  EXPECT_EQ(up.status, 200) << up.body;
  json uploads = admin().Get("/admin/uploads");
  bool found = false;
  for (const auto& u : uploads) {
    if (u.value("size", 0ull) == kSize) found = true;
  }
  EXPECT_TRUE(found) << uploads.dump();
  // The body was never held whole: the peak stays far below its size. (A sanitizer build keeps
  // freed memory in quarantine, so its peak says nothing about holding.)
#ifndef __SANITIZE_ADDRESS__
  long peak = PeakRssKb(hollis_->pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 40 * 1024) << "peak RSS " << peak << " kB";
#endif
}

TEST_F(HollisProxyTest, LogRotationWhileProxyingHoldsNoRequestAndLosesNoLine) {
  StartSim();
  WriteServers({{Direct("us1"), 1}}, {Direct("us1")});
  // A log just below its 10 MB limit, of bytes that compress slowly: the first lines of the
  // requests below rotate it, and its compression runs while they go on.
  const fs::path log = host_->componentCommon("hollis") / "hollis.log";
  fs::create_directories(log.parent_path());
  {
    std::ofstream out(log, std::ios::binary);
    std::string line(128, '\n');
    uint64_t x = 88172645463325252ull;
    for (size_t written = 0; written < (10u << 20) - (64u << 10); written += line.size()) {
      for (size_t i = 0; i + 1 < line.size(); ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        line[i] = static_cast<char>('!' + x % 90);
      }
      out << line;
    }
  }
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write);
  StartHollis();

  constexpr int kSenders = 2;
  constexpr int kEach = 150;
  std::atomic<int> ok{0};
  std::atomic<long> slowestMs{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const auto start = std::chrono::steady_clock::now();
        Answer a = Put(ApiHost("us1"), "/v1/forward/test_component", "{}");
        const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        long seen = slowestMs.load();
        while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {
        }
        if (a.status == 200) ++ok;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(ok.load(), kSenders * kEach) << HollisLog().substr(0, 4096);
  // Compressing the 10 MB backup takes far longer than any request may wait.
  EXPECT_LT(slowestMs.load(), 1000);

  // The backup is complete once its plain copy is gone (it is compressed in place).
  fs::path backup;
  ASSERT_TRUE(WaitUntil([&] {
    bool plainBackup = false;
    for (const auto& e : fs::directory_iterator(log.parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".log.gz")) backup = e.path();
      plainBackup |= name.starts_with("hollis-") && name.ends_with(".log");
    }
    return !backup.empty() && !plainBackup;
  })) << "no compressed backup";
  auto before = common::util::GzipDecompress(ReadFileOrEmpty(backup), 64u << 20);
  ASSERT_TRUE(before.ok()) << before.error().message();
  const std::string success = "[Request Success]";
  const size_t logged = Occurrences(*before, success) + Occurrences(HollisLog(), success);
  EXPECT_EQ(logged, static_cast<size_t>(kSenders * kEach));
}

class HollisQuickMetricsTest : public HollisProxyTest {
 protected:
  void SetUp() override {
    hollisProgram_ = "hollis/hollis_quick_metrics";
    HollisProxyTest::SetUp();
  }
};

TEST_F(HollisQuickMetricsTest, MetricsReachThePlatformThroughTheProxy) {
  StartSim();
  WriteServers({{Direct("us1"), 1}}, {Direct("us1")});
  StartHollis();
  Answer api = Put(ApiHost("us1"), "/v1/forward/test_component", "{}");
  EXPECT_EQ(api.status, 200);
  // The upload carries the proxied request's figures, signed like any API request.
  json upload = admin().WaitFor(
      "/admin/requests?path=/v1/beacon/hollis",
      [](const json& r) { return r.value("body", "").find("request_count") != std::string::npos; },
      std::chrono::seconds(30));
  ASSERT_FALSE(upload.is_null()) << HollisLog();
  EXPECT_EQ(upload["verdict"], "accepted");
  EXPECT_EQ(HeaderOf(upload, "Type"), "metrics");
  json payload = json::parse(upload["body"].get<std::string>());
  EXPECT_EQ(payload["component"], "hollis");
  EXPECT_EQ(payload["common_tags"]["client_id"], kClientId);
  EXPECT_NE(upload["body"].get<std::string>().find("active_communicator_count"), std::string::npos);
}

}  // namespace
}  // namespace e2e
