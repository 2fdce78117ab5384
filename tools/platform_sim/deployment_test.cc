/*
 * Exercises Deployment against an ephemeral PKI. A valid request gets the four agent files with a
 * fresh key each time; wrong tokens and paths are refused and recorded with the secret masked; and
 * a one-shot fault changes exactly one answer. IsDeploymentHost is checked on its own.
 */
#include "tools/platform_sim/deployment.h"

#include <gtest/gtest.h>
#include <kj/async.h>
#include <kj/timer.h>

#include <nlohmann/json.hpp>

#include "testing/fake_clock.h"
#include "tools/platform_sim/sim_test_util.h"

namespace platform_sim {
namespace {

using json = nlohmann::json;

class DeploymentTest : public ::testing::Test {
 protected:
  // The KJ members may throw from their destructors; a test fixture must not.
  ~DeploymentTest() noexcept override {}

  SimResponse Get(const std::string& host, const std::string& target, const std::string& token) {
    auto r = test::MakeRequest("GET", host, target);
    // An empty token sends no header at all, which answer() refuses just like a wrong token.
    if (!token.empty()) r.headers.Set("token_id", token);
    return deployment_.Handle(r);
  }

  kj::EventLoop loop_;
  kj::WaitScope ws_{loop_};
  kj::TimerImpl timer_{kj::origin<kj::TimePoint>()};
  PlatformState state_{timer_};
  testing_support::FakeClock clock_;
  Pki pki_ = Pki::CreateEphemeral().value();
  // Token "s3cret", ping port 8443 and one collector, so the expected ingress is on 8443 and the
  // collector appears in "servers".
  Deployment deployment_{pki_, state_, clock_, {"s3cret", 8443, {"collector.local:9443"}}};
};

TEST_F(DeploymentTest, AnswersTheFourAgentFiles) {
  auto r = Get("us.deployment.orvane.example", "/api/v1/get_agent_files", "s3cret");
  ASSERT_EQ(r.status, 200) << r.body;
  // The big number arrives as written.
  EXPECT_NE(r.body.find("\"agent_config_id\":9007199254740993"), std::string::npos);
  const json body = json::parse(r.body);
  EXPECT_EQ(body["cafile.pem"], pki_.RootCertPem());
  const std::string crt = body["client.crt"];
  // The issued certificate text ends with the chain, so its last chain-size characters must equal
  // the chain.
  EXPECT_EQ(crt.substr(crt.size() - pki_.ClientChainPem().size()), pki_.ClientChainPem())
      << "the leaf is followed by the client chain";
  EXPECT_NE(body["client.key"].get<std::string>().find("BEGIN PRIVATE KEY"), std::string::npos);
  const json& config = body["config.json"];
  EXPECT_TRUE(config["servers"].contains("ssl://us.orvane.example:8443"));
  EXPECT_TRUE(config["servers"].contains("ssl://collector.local:9443"));
  EXPECT_TRUE(config["servers_v2"].contains("https://us.main.orvane.example:443"));

  auto again = Get("us.deployment.orvane.example", "/api/v1/get_agent_files", "s3cret");
  EXPECT_NE(json::parse(again.body)["client.key"], body["client.key"]) << "a fresh key each time";
}

TEST_F(DeploymentTest, RefusesWrongTokensAndPathsAndRecordsWithoutTheSecret) {
  EXPECT_EQ(Get("us.deployment.orvane.example", "/api/v1/get_agent_files", "wrong").status, 401);
  EXPECT_EQ(Get("us.deployment.orvane.example", "/api/v1/get_agent_files", "").status, 401);
  EXPECT_EQ(Get("us.deployment.orvane.example", "/other", "s3cret").status, 404);
  // Refused requests are still recorded, one per call, in order.
  ASSERT_EQ(state_.requests.all().size(), 3u);
  EXPECT_EQ(state_.requests.all()[0].headers.Get("token_id"), "xxxxx");
  EXPECT_FALSE(state_.requests.all()[0].accepted);
  EXPECT_EQ(state_.requests.all()[0].status, 401);
}

TEST_F(DeploymentTest, FaultsApply) {
  Fault f;
  f.pathPrefix = "/api/v1/get_agent_files";
  f.status = 404;
  f.body = "{}";
  state_.faults.Add(f);
  EXPECT_EQ(Get("us.deployment.orvane.example", "/api/v1/get_agent_files", "s3cret").status, 404);
  // The fault's count defaults to 1, so the second request gets the normal answer.
  EXPECT_EQ(Get("us.deployment.orvane.example", "/api/v1/get_agent_files", "s3cret").status, 200);
}

TEST(IsDeploymentHost, SecondLabel) {
  EXPECT_TRUE(IsDeploymentHost("us.deployment.orvane.example"));
  // With no label before it, "deployment" is the first label and does not count.
  EXPECT_FALSE(IsDeploymentHost("deployment.orvane.example"));
  EXPECT_FALSE(IsDeploymentHost("us.api.orvane.example"));
  EXPECT_FALSE(IsDeploymentHost("us.deploymentx.orvane.example"));
}

}  // namespace
}  // namespace platform_sim
