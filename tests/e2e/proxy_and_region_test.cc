// The heartbeat file steers the broker's route to the platform: a web proxy, then another region.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "tests/e2e/platform_fixture.h"

namespace e2e {
namespace {

using json = nlohmann::json;
using testing_support::ChildProcess;
using testing_support::WaitUntil;

constexpr int kProxyPort = 3128;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(PlatformTest, WebProxyThenRegionSwitch) {
  StartSimulator(/*maxPollWaitSeconds=*/2);
  const auto conf = host_->scratch() / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << kProxyPort
                      << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Connect\nMaxClients 10\n"
                         "Allow 127.0.0.1\nBasicAuth user pass\nConnectPort 443\n";
  ChildProcess proxy({.argv = {"/usr/bin/tinyproxy", "-d", "-c", conf.string()},
                      .cwd = {},
                      .env = {},
                      .outputDir = host_->scratch() / "proxy"});
  ASSERT_TRUE(WaitUntil([] { return Accepts(kProxyPort); })) << proxy.Stderr();

  host_->WriteHeartbeat("us1", "http://user:pass@127.0.0.1:" + std::to_string(kProxyPort),
                        "ProxyServer_TypeProxy");
  // Long polls back to back, so requests follow each other every few seconds.
  WriteBeaconSettings(R"({"PermanentLongBeacons":true})");
  auto brantle = StartBrantle();

  const json metrics = admin().WaitFor(
      "/admin/requests?path=/webapi/v1/beacon/pelorin", [](const json&) { return true; },
      std::chrono::seconds(20));
  ASSERT_FALSE(metrics.is_null()) << Log() << proxy.Stderr();
  EXPECT_EQ(metrics["verdict"], "accepted");
  EXPECT_NE(metrics["host"].get<std::string>().find(ApiHost("us1")), std::string::npos);
  // Logged by the beacon's own client, which may be built just after the metrics were sent.
  EXPECT_TRUE(WaitForLog("Creating Default Transport for ProxyServer_TypeProxy with proxy: "))
      << Log();
  // tinyproxy answers 407 without the right user and password; the tunnel was opened.
  std::string proxyLog = proxy.Stdout() + proxy.Stderr();
  EXPECT_NE(proxyLog.find("CONNECT"), std::string::npos) << proxyLog;
  EXPECT_NE(proxyLog.find(ApiHost("us1") + ":443"), std::string::npos) << proxyLog;

  // The work beacon takes the same route, after the start delay.
  const json poll = admin().WaitFor("/admin/requests?path=/v1/forward/osquery/",
                                    [](const json&) { return true; });
  ASSERT_FALSE(poll.is_null()) << Log();
  EXPECT_EQ(poll["verdict"], "accepted");

  // Another region, no proxy: the client rebuilds its transport and moves to the new host.
  const int updatesBefore = Count(Log(), "Updating IngressSDK client communication data");
  host_->WriteHeartbeat("eu1");
  const json moved = admin().WaitFor(
      "/admin/requests?path=/v1/forward/osquery/",
      [](const json& r) {
        return r["host"].get<std::string>().find(ApiHost("eu1")) != std::string::npos;
      },
      std::chrono::seconds(30));
  ASSERT_FALSE(moved.is_null()) << Log();
  EXPECT_EQ(moved["verdict"], "accepted");
  EXPECT_EQ(moved["status"], 0) << "the long poll is still held open";
  EXPECT_TRUE(LogHas("Creating Default Transport for  without proxy\n")) << Log();
  EXPECT_EQ(Count(Log(), "Updating IngressSDK client communication data"), updatesBefore + 1)
      << Log();
  proxyLog = proxy.Stdout() + proxy.Stderr();
  EXPECT_EQ(proxyLog.find(ApiHost("eu1")), std::string::npos) << proxyLog;
}

}  // namespace
}  // namespace e2e
