// Commands and configurations from the platform reach other components: the simulator answers the
// broker's beacons, the broker hands both to hollis, and hollis calls the registered components
// (independent Cap'n Proto clients here) back through their own callbacks.
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <openssl/sha.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "common/util/hex.h"
#include "hollis/testing/test_component.h"
#include "tests/e2e/platform_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using hollis::testing::CallbackLog;
using hollis::testing::ComponentConnection;
using hollis::testing::RecordingCallbacks;
using json = nlohmann::json;
using testing_support::BuiltProgram;
using testing_support::ChildProcess;
using testing_support::ReadFileOrEmpty;
using testing_support::WaitUntil;

constexpr char kBastilConfig[] = "{\"mode\":\"strict\",\"note\":\"<a&b>\"}\n";

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return common::util::HexEncode(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

class ComponentsThroughHollis : public PlatformTest {
 protected:
  std::unique_ptr<ChildProcess> StartHollis() {
    // hollis finds its base folder from its own location, so it runs from a copy in the layout.
    const fs::path binary = host_->releaseFolder("hollis") / "hollis";
    fs::copy_file(BuiltProgram("hollis/hollis"), binary);
    auto p = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {binary.string()},
        .cwd = host_->releaseFolder("hollis"),
        .env = {{"BOOTSTRAP_CLIENT_ID", kClientId}, {"ORVANE_INGRESS_DOMAIN", kDomain}},
        .outputDir = host_->scratch(),
    });
    EXPECT_TRUE(WaitUntil([&] { return HollisLog().find("hollis started.") != std::string::npos; }))
        << HollisLog() << p->Stderr();
    return p;
  }
  std::string HollisLog() const {
    return ReadFileOrEmpty(host_->componentCommon("hollis") / "hollis.log");
  }
  std::string Socket() const {
    return (host_->componentCommon("hollis") / "hollis.rpc.sock").string();
  }

  // Serves the component's callbacks until `n` calls arrived or the limit passed.
  bool WaitForCalls(kj::AsyncIoContext& io, CallbackLog& log, size_t n) {
    try {
      io.provider->getTimer().timeoutAfter(90 * kj::SECONDS, log.WhenCalls(n)).wait(io.waitScope);
      return true;
    } catch (const kj::Exception& e) {
      ADD_FAILURE() << e.getDescription().cStr();
      return false;
    }
  }
};

TEST_F(ComponentsThroughHollis, PlatformCommandAndConfigurationReachTheComponents) {
  StartSimulator();
  auto hollis = StartHollis();

  auto io = kj::setupAsyncIo();
  auto ostrelCalls = std::make_shared<CallbackLog>();
  ComponentConnection ostrel(io, Socket());
  ASSERT_EQ(ostrel
                .Register("Ostrel", R"({"CommandTypes":["ostrel-scan"]})",
                          RecordingCallbacks(ostrelCalls))
                .res,
            common::rpc::AccErrorCode::ACC_SUCCESS);
  auto bastilCalls = std::make_shared<CallbackLog>();
  ComponentConnection bastil(io, Socket());
  ASSERT_EQ(bastil.Register("bastil", "", RecordingCallbacks(bastilCalls)).res,
            common::rpc::AccErrorCode::ACC_SUCCESS);

  // The platform holds a configuration for the memory-only "bastil" and a command of a type that
  // the broker does not run itself.
  ASSERT_EQ(
      admin().Post("/admin/component-configs",
                   json::array({{{"config", kBastilConfig}, {"component", "bastil"}}}).dump()),
      200);
  ASSERT_EQ(admin().Post("/admin/commands", json{{"metadata", "m1"},
                                                 {"invocationID", "inv-ostrel-1"},
                                                 {"destination", "results"},
                                                 {"command",
                                                  {{"cmdType", "ostrel-scan"},
                                                   {"invocationType", "scan"},
                                                   {"commandData", {{"depth", 2}}},
                                                   {"parameters", {{"path", "/tmp"}}}}}}
                                                .dump()),
            202);
  auto brantle = StartBrantle();

  ASSERT_TRUE(WaitForCalls(io, *ostrelCalls, 1)) << Log() << HollisLog();
  const auto& command = ostrelCalls->calls()[0];
  EXPECT_EQ(command.kind, "command");
  EXPECT_EQ(command.cmdType, "ostrel-scan");
  EXPECT_EQ(json::parse(command.cmdData), (json{{"depth", 2}}));
  EXPECT_EQ(command.invocationID, "inv-ostrel-1");
  EXPECT_EQ(command.invocationType, "scan");
  EXPECT_EQ(command.destination, "results");
  EXPECT_EQ(command.metadata, "m1");
  EXPECT_EQ(json::parse(command.parameters).value("path", ""), "/tmp");

  ASSERT_TRUE(WaitForCalls(io, *bastilCalls, 1)) << Log() << HollisLog();
  const auto& config = bastilCalls->calls()[0];
  EXPECT_EQ(config.kind, "config");
  EXPECT_EQ(config.configData,
            R"([{"bastil":"{\"mode\":\"strict\",\"note\":\"\u003ca\u0026b\u003e\"}"}])");
  EXPECT_EQ(config.configChecksum, "[{\"bastil\":\"" + Sha256Hex(kBastilConfig) + "\"}]");
  EXPECT_EQ(config.configRequestContext, "");
  // Memory-only: nothing was written for it.
  EXPECT_FALSE(fs::exists(host_->base() / "components" / "bastil"));
  EXPECT_TRUE(WaitUntil([&] {
    return HollisLog().find("Config Change Event results for bastil : accSuccess") !=
           std::string::npos;
  })) << HollisLog();

  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(45)), 0) << Log();
  EXPECT_TRUE(hollis->Running());
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Configuration management against the simulator: the hashes on the wire, a changed file
// replaced atomically, an unreadable one reported with the zero hash, one check per interval.
TEST_F(PlatformTest, ConfigurationCheckWritesWhatThePlatformSends) {
  // Long polls the simulator ends after 2 s: the broker beacons again and again meanwhile.
  StartSimulator(/*maxPollWaitSeconds=*/2);
  WriteBeaconSettings(R"({"PermanentLongBeacons":true,"CCSBeaconIntervalMinutes":3})");
  const fs::path components = host_->base() / "components";
  fs::create_directories(components / "ostrel/common");
  std::ofstream(components / "ostrel/common/ostrel_config.json") << "old";
  // A folder where the file should be: unreadable.
  fs::create_directories(components / "sysmon_installer/common/sysmon_installer_config.json");
  ASSERT_EQ(admin().Post("/admin/component-configs",
                         json::array({{{"config", "new"}, {"component", "ostrel"}}}).dump()),
            200);
  auto brantle = StartBrantle();

  const json check = admin().WaitFor("/admin/config-beacons", [](const json&) { return true; });
  ASSERT_FALSE(check.is_null()) << Log();
  const json& sent = check["body"];
  EXPECT_EQ(sent["clientId"], kClientId);
  const json& sums = sent["configurationChecksumForComponent"];
  EXPECT_EQ(sums["ostrel"], Sha256Hex("old"));
  EXPECT_EQ(sums["sysmon_installer"], std::string(64, '0'));
  EXPECT_EQ(sums["sysmon_service"], std::string(64, '0'));
  EXPECT_FALSE(sums.contains("bastil"));

  ASSERT_TRUE(WaitForLog("Configuration Management: Update check complete.")) << Log();
  EXPECT_EQ(ReadFileOrEmpty(components / "ostrel/common/ostrel_config.json"), "new");
  EXPECT_FALSE(fs::exists(components / "ostrel/common/ostrel_config.json.tmp"));
  // The next check waits its interval: the broker beacons on, without checking again.
  ASSERT_TRUE(WaitUntil(
      [&] { return admin().Get("/admin/requests?path=/v1/forward/osquery/").size() >= 3; },
      std::chrono::seconds(30)))
      << Log();
  EXPECT_EQ(admin().Get("/admin/config-beacons").size(), 1u);

  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(45)), 0) << Log();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The component table ("confmgr.json") comes from the platform unsigned. Entries that point at the
// broker's program or into the certificate folder are skipped once the table is in place: nothing
// there is written, and the key is never read (so never hashed or handed on).
TEST_F(PlatformTest, ConfigurationManagementCannotReachProgramsOrKeys) {
  StartSimulator(/*maxPollWaitSeconds=*/2);
  // Every pass of the beacon loop checks.
  WriteBeaconSettings(R"({"PermanentLongBeacons":true,"CCSBeaconIntervalMinutes":0})");
  const fs::path base = host_->base();
  const fs::path program = host_->releaseFolder("brantle") / "brantle";
  std::ofstream(program) << "program";
  fs::permissions(program, fs::perms::owner_all);
  const fs::path ssl = host_->bootstrapCommon() / "ssl";
  const std::string certificate = ReadFileOrEmpty(ssl / "client.crt");
  ASSERT_FALSE(certificate.empty());

  const json table = {
      {"confmgr", "components/brantle/common/confmgr.json"},
      {"program", fs::relative(program, base).string()},
      {"certificate", "components/bootstrap/common/ssl/client.crt"},
      {"key", "components/bootstrap/common/ssl/client.key"},
  };
  ASSERT_EQ(admin().Post("/admin/component-configs",
                         json::array({{{"component", "confmgr"}, {"config", table.dump()}},
                                      {{"component", "program"}, {"config", "#!/bin/sh\nowned\n"}},
                                      {{"component", "certificate"}, {"config", "forged"}}})
                             .dump()),
            200);
  auto brantle = StartBrantle();

  // The first check writes the table; the later ones run with it.
  ASSERT_TRUE(WaitUntil([&] { return admin().Get("/admin/config-beacons").size() >= 3; },
                        kAfterStartDelay + std::chrono::seconds(30)))
      << Log();
  EXPECT_TRUE(LogHas(R"(Configuration Management: Skipping component "key": its configuration )"
                     R"(path "components/bootstrap/common/ssl/client.key" lies in the certificate )"
                     "folder"))
      << Log();
  EXPECT_TRUE(LogHas(R"(Configuration Management: Skipping component "program": )")) << Log();
  EXPECT_EQ(ReadFileOrEmpty(program), "program");
  EXPECT_EQ(ReadFileOrEmpty(ssl / "client.crt"), certificate);
  for (const json& check : admin().Get("/admin/config-beacons")) {
    const json& sums = check["body"]["configurationChecksumForComponent"];
    for (const char* refused : {"program", "certificate", "key"}) {
      EXPECT_FALSE(sums.contains(refused)) << refused << " in " << sums.dump();
    }
  }

  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(45)), 0) << Log();
}

}  // namespace
}  // namespace e2e
