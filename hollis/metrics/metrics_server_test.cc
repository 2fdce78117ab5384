/*
 * Checks the config-driven factory against a temporary directory layout. The fixture sets a client
 * ID in the environment, and each test writes the heartbeat file from which config reads the
 * region.
 */
#include "hollis/metrics/metrics_server.h"

#include <gtest/gtest.h>
#include <kj/compat/http.h>

#include <cstdlib>

#include "testing/temp_dir.h"

namespace hollis::metrics {
namespace {

class NullProxy final : public proxy::ProxyHandler {
 public:
  kj::Promise<void> request(kj::HttpMethod, kj::StringPtr, const kj::HttpHeaders&,
                            kj::AsyncInputStream&, Response&) override {
    return kj::READY_NOW;
  }
  common::Status StartConfMonitor() override { return common::Status::Ok(); }
  common::Result<proxy::CurrentEnvironment> GetEnv() override {
    return common::Error("no environment");
  }
};

class MetricsServerTest : public ::testing::Test {
 protected:
  // The environment variable is set for each test and removed in the destructor, so it does not
  // carry into other tests.
  MetricsServerTest()
      : paths_(common::layout::NewHollisPathConfig(dir_.path().string())), config_(&paths_) {
    ::setenv("BOOTSTRAP_CLIENT_ID", "0123456789abcdef0123456789abcdef", 1);
  }
  ~MetricsServerTest() noexcept override { ::unsetenv("BOOTSTRAP_CLIENT_ID"); }

  void WriteHeartbeat(const std::string& content) {
    dir_.WriteFile("components/bootstrap/common/last_successful_heartbeat_info.json", content);
  }

  testing_support::TempDir dir_;
  common::layout::HollisPathConfig paths_;
  common::layout::AllConfig config_;
  NullProxy proxy_;
};

// Covers three states of the heartbeat file: absent, unparseable, and carrying a region; only the
// last lets creation succeed.
TEST_F(MetricsServerTest, CreationFailsWhileTheRegionIsUnreadable) {
  EXPECT_FALSE(NewMetricsServer(config_, proxy_, "1").ok());
  WriteHeartbeat("not json");
  EXPECT_FALSE(NewMetricsServer(config_, proxy_, "1").ok());
  WriteHeartbeat(R"({"Region":"eu2"})");
  EXPECT_TRUE(NewMetricsServer(config_, proxy_, "1").ok());
}

TEST_F(MetricsServerTest, CreationNeedsTheClientId) {
  WriteHeartbeat(R"({"Region":"eu2"})");
  ::unsetenv("BOOTSTRAP_CLIENT_ID");
  // The region is present here, so the client ID removed after fixture setup is what makes
  // creation fail.
  auto server = NewMetricsServer(config_, proxy_, "1");
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().message(), "CLIENT_ID cannot be found");
}

TEST_F(MetricsServerTest, TheCoreRegistryCannotBeRemoved) {
  WriteHeartbeat(R"({"Region":"eu2"})");
  auto server = NewMetricsServer(config_, proxy_, "1");
  ASSERT_TRUE(server.ok());
  auto removed = (*server)->RemoveRegistry("hollis");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message(), "cannot remove core registry");
  (*server)->AddRegistry("brantle");
  EXPECT_TRUE((*server)->RemoveRegistry("brantle").ok());
  // An empty name that was never added is removed without error.
  EXPECT_TRUE((*server)->RemoveRegistry("").ok());
}

}  // namespace
}  // namespace hollis::metrics
