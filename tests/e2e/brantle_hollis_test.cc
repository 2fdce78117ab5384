#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "testing/child_process.h"
#include "testing/disposable_host.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BuiltProgram;
using testing_support::ChildProcess;
using testing_support::DisposableHost;
using testing_support::ReadFileOrEmpty;
using testing_support::WaitUntil;

constexpr const char* kClientId = "0123456789abcdef0123456789abcdef";

// hollis and brantle side by side on one throw-away host, each in its install folder.
class BrantleWithHollis : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = DisposableHost::Create();
    if (!host) GTEST_SKIP() << "no disposable host here: " << host.error().message();
    host_ = std::move(*host);
    host_->WriteBootstrapCfg(kClientId);
    host_->WriteHeartbeat("us1");
    host_->WriteCredentials();
    // hollis finds its base folder from its own location, so it runs from a copy in the layout.
    hollisBinary_ = host_->releaseFolder("hollis") / "hollis";
    fs::copy_file(BuiltProgram("hollis/hollis"), hollisBinary_);
  }

  std::unique_ptr<ChildProcess> Start(const fs::path& program, const fs::path& cwd) {
    return std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {program.string()},
        .cwd = cwd,
        .env = {{"BOOTSTRAP_CLIENT_ID", kClientId}},
        .outputDir = host_->scratch(),
    });
  }
  std::unique_ptr<ChildProcess> StartHollis() {
    auto p = Start(hollisBinary_, host_->releaseFolder("hollis"));
    EXPECT_TRUE(WaitUntil([&] { return HollisLog().find("hollis started.") != std::string::npos; }))
        << HollisLog() << p->Stderr();
    return p;
  }
  std::unique_ptr<ChildProcess> StartBrantle() {
    return Start(BuiltProgram("brantle/brantle"), host_->releaseFolder("brantle"));
  }

  std::string HollisLog() const {
    return ReadFileOrEmpty(host_->componentCommon("hollis") / "hollis.log");
  }
  std::string BrantleLog() const {
    return ReadFileOrEmpty(host_->componentCommon("brantle") / "brantle.log");
  }

  std::unique_ptr<DisposableHost> host_;
  fs::path hollisBinary_;
};

TEST_F(BrantleWithHollis, SessionLastsAsLongAsTheBroker) {
  auto hollis = StartHollis();
  auto brantle = StartBrantle();
  ASSERT_TRUE(WaitUntil([&] {
    return HollisLog().find("Registered component: brantle with sessionId: ") != std::string::npos;
  })) << HollisLog() << BrantleLog();
  ASSERT_TRUE(WaitUntil([&] {
    return BrantleLog().find("Listening to Composite Queues") != std::string::npos;
  })) << BrantleLog();
  EXPECT_EQ(BrantleLog().find("Error registering Hollis Client"), std::string::npos);

  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(45)), 0) << BrantleLog();
  EXPECT_TRUE(WaitUntil([&] {
    return HollisLog().find("Unregistered component: brantle with sessionId: ") != std::string::npos;
  })) << HollisLog();
  EXPECT_NE(BrantleLog().find("Client: Unregistering"), std::string::npos) << BrantleLog();
  EXPECT_TRUE(hollis->Running());
}

TEST_F(BrantleWithHollis, BrokerRunsOnWhenHollisIsAbsent) {
  auto brantle = StartBrantle();
  ASSERT_TRUE(WaitUntil([&] {
    return BrantleLog().find("Listening to Composite Queues") != std::string::npos;
  })) << BrantleLog();
  EXPECT_NE(BrantleLog().find("Error registering Hollis Client: accErrorNotConnected: connect: "
                              "unable to dial uds: "),
            std::string::npos)
      << BrantleLog();
  EXPECT_TRUE(brantle->Running());
  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(45)), 0) << BrantleLog();
}

}  // namespace
