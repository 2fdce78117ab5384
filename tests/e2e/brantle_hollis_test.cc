/*
 * End-to-end tests of the broker brantle registering with hollis on one throw-away host. One test
 * checks that a session is registered and then unregistered when brantle stops, while hollis keeps
 * running. Another checks that brantle keeps serving when no hollis is present. A third checks
 * that a hollis socket which accepts connections but never answers does not delay brantle's stop.
 * Each test waits on log text and stops brantle with SIGTERM, expecting exit status 0.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "testing/child_process.h"
#include "testing/disposable_host.h"
#include "tests/e2e/platform_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::WaitUntil;

// hollis and brantle side by side on one throw-away host, each in its install folder.
class BrantleWithHollis : public e2e::PlatformTest {
 protected:
  // Gives the fixture's Log() a name, so assertions read in parallel with HollisLog().
  std::string BrantleLog() const { return Log(); }
};

TEST_F(BrantleWithHollis, SessionLastsAsLongAsTheBroker) {
  auto hollis = StartHollis();
  auto brantle = StartBrantle();
  // Registration has to be seen in the hollis log before the broker's own state is checked. Both
  // logs are printed if it never appears.
  ASSERT_TRUE(WaitUntil([&] {
    return HollisLog().find("Registered component: brantle with sessionId: ") != std::string::npos;
  })) << HollisLog()
      << BrantleLog();
  ASSERT_TRUE(WaitUntil([&] {
    return BrantleLog().find("Listening to Composite Queues") != std::string::npos;
  })) << BrantleLog();
  EXPECT_EQ(BrantleLog().find("Error registering Hollis Client"), std::string::npos);

  brantle->Signal(SIGTERM);
  // A clean stop must finish within 45 s and exit with status 0.
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(45)), 0) << BrantleLog();
  EXPECT_TRUE(WaitUntil([&] {
    return HollisLog().find("Unregistered component: brantle with sessionId: ") !=
           std::string::npos;
  })) << HollisLog();
  EXPECT_NE(BrantleLog().find("Client: Unregistering"), std::string::npos) << BrantleLog();
  EXPECT_TRUE(hollis->Running());
}

TEST_F(BrantleWithHollis, BrokerRunsOnWhenHollisIsAbsent) {
  auto brantle = StartBrantle();
  ASSERT_TRUE(WaitUntil([&] {
    return BrantleLog().find("Listening to Composite Queues") != std::string::npos;
  })) << BrantleLog();
  // With nothing listening at the socket path, dialing the unix socket fails. brantle must log
  // that failure and go on running.
  EXPECT_NE(BrantleLog().find("Error registering Hollis Client: accErrorNotConnected: connect: "
                              "unable to dial uds: "),
            std::string::npos)
      << BrantleLog();
  EXPECT_TRUE(brantle->Running());
  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(45)), 0) << BrantleLog();
}

TEST_F(BrantleWithHollis, SilentHubSocketDoesNotHoldTheBrokersStop) {
  // A socket that takes connections and never answers, where hollis would listen.
  const fs::path socketPath = host_->componentCommon("hollis") / "hollis.rpc.sock";
  fs::create_directories(socketPath.parent_path());
  // This test's socket sits where hollis would listen. With a backlog of 16, brantle's connect
  // succeeds even though the test never accepts or reads, so its registration waits for an answer
  // that never comes.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most sizeof(sun_path) − 1 bytes leaves the zeroed last byte as terminator. A longer
  // path would be cut short.
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 16), 0);

  auto brantle = StartBrantle();
  ASSERT_TRUE(WaitUntil([&] {
    return BrantleLog().find("Register the client with Hollis Server") != std::string::npos;
  })) << BrantleLog();
  // The clock starts at the signal, so the bound below measures only how long the stop takes.
  const auto signalled = std::chrono::steady_clock::now();
  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(20)), 0) << BrantleLog();
  // Well within the registration's own deadline: the signal ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(20));
  EXPECT_NE(BrantleLog().find("Error registering Hollis Client: accErrorNotConnected: context "
                              "canceled"),
            std::string::npos)
      << BrantleLog();
  EXPECT_NE(BrantleLog().find("Got shutdown signal - terminated"), std::string::npos);
  ::close(fd);
}

}  // namespace
