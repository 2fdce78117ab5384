// hollis killed outright under a running broker and started again: the broker registers anew and
// a command for another component reaches that component through the new hollis.
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <signal.h>

#include <memory>
#include <string>

#include "hollis/testing/test_component.h"
#include "tests/e2e/platform_fixture.h"

namespace e2e {
namespace {

using hollis::testing::CallbackLog;
using hollis::testing::ComponentConnection;
using hollis::testing::RecordingCallbacks;
using json = nlohmann::json;
using testing_support::WaitUntil;

TEST_F(PlatformTest, HollisKilledAndRestartedUnderARunningBroker) {
  StartSimulator(/*maxPollWaitSeconds=*/1);
  auto hollis = StartHollis();
  auto brantle = StartBrantle();
  const std::string registered = "Registered component: brantle with sessionId: ";
  ASSERT_TRUE(WaitUntil([&] { return HollisLog().find(registered) != std::string::npos; }))
      << HollisLog() << Log();

  hollis->Signal(SIGKILL);
  ASSERT_TRUE(hollis->Wait(std::chrono::seconds(5)).has_value());
  hollis = StartHollis();

  auto io = kj::setupAsyncIo();
  auto calls = std::make_shared<CallbackLog>();
  ComponentConnection ostrel(io, (host_->componentCommon("hollis") / "hollis.rpc.sock").string());
  ASSERT_EQ(
      ostrel.Register("Ostrel", R"({"CommandTypes":["ostrel-scan"]})", RecordingCallbacks(calls))
          .res,
      common::rpc::AccErrorCode::ACC_SUCCESS);
  ASSERT_EQ(admin().Post("/admin/commands", json{{"invocationID", "inv-after-restart"},
                                                 {"destination", "results"},
                                                 {"command",
                                                  {{"cmdType", "ostrel-scan"},
                                                   {"invocationType", "scan"},
                                                   {"commandData", json::array()}}}}
                                                .dump()),
            202);
  try {
    io.provider->getTimer().timeoutAfter(90 * kj::SECONDS, calls->WhenCalls(1)).wait(io.waitScope);
  } catch (const kj::Exception& e) {
    FAIL() << e.getDescription().cStr() << "\n" << Log() << HollisLog();
  }
  EXPECT_EQ(calls->calls()[0].invocationID, "inv-after-restart");
  EXPECT_TRUE(WaitUntil([&] { return Occurrences(HollisLog(), registered) >= 2; }))
      << HollisLog() << Log();
  EXPECT_TRUE(brantle->Running());

  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(10)), 0) << Log();
}

}  // namespace
}  // namespace e2e
