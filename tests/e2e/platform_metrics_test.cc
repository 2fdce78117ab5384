// The broker's start-up metrics report, as the platform receives it.
#include <gtest/gtest.h>

#include "tests/e2e/platform_fixture.h"

namespace e2e {
namespace {

using json = nlohmann::json;

TEST_F(PlatformTest, StartupMetricsArriveSignedAndVerified) {
  StartSimulator();
  auto brantle = StartBrantle();

  // Sent at once at start, before the random start delay.
  const json req = admin().WaitFor(
      "/admin/requests?path=/webapi/v1/beacon/pelorin",
      [](const json& r) { return Header(r, "Type") == "metrics"; }, std::chrono::seconds(20));
  ASSERT_FALSE(req.is_null()) << Log() << sim_->Stderr();
  EXPECT_EQ(req["verdict"], "accepted") << req.dump();
  EXPECT_EQ(req["status"], 200);
  EXPECT_EQ(req["method"], "PUT");
  EXPECT_NE(req["host"].get<std::string>().find(ApiHost("us1")), std::string::npos);
  EXPECT_EQ(Header(req, "Client-ID"), kClientId);
  EXPECT_EQ(Header(req, "Content-Type"), "application/json");
  EXPECT_EQ(Header(req, "Authorization").rfind("HmacSHA256 Signature=", 0), 0u);
  EXPECT_EQ(Header(req, "Domain-ID").size(), 40u);
  // Metrics carry neither a file extension nor the compression marker.
  EXPECT_EQ(Header(req, "File-Extension"), "");
  EXPECT_EQ(Header(req, "Compression-Extension"), "");

  const std::string raw = req["body"].get<std::string>();
  EXPECT_EQ(raw.rfind("{\"time\":", 0), 0u) << raw;
  EXPECT_NE(raw.find(",\"measurement\":\"metrics\",\"product\":\"brantle\",\"fields\":{"),
            std::string::npos)
      << raw;
  const json body = json::parse(raw);
  EXPECT_EQ(body["fields"]["startup"], 1);
  EXPECT_TRUE(body["fields"].contains("system_memTotal")) << raw;
  const json& tags = body["tags"];
  EXPECT_EQ(tags["clientID"], kClientId);
  EXPECT_EQ(tags["productVersion"], "1.9.1.1");
  EXPECT_EQ(tags["platform"], "linux");
  EXPECT_EQ(tags["architecture"], "amd64");
  EXPECT_FALSE(tags.value("platformName", "").empty()) << raw;

  // The simulator files it as one metrics report; nothing was rejected.
  EXPECT_EQ(admin().Get("/admin/metrics").size(), 1u);
  for (const json& r : admin().Get("/admin/requests")) EXPECT_EQ(r["verdict"], "accepted") << r;
}

}  // namespace
}  // namespace e2e
