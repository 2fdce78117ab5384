/*
 * Tests the install-layout code with injected working directories, environment variables and
 * temporary folders. It covers path cleaning, the broker's and communicator's derived paths, the
 * client ID and region readers with their exact error texts, the component tables, and the
 * one-time creation of the broker config file.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/layout/broker_config_file.h"
#include "common/layout/broker_identity.h"
#include "common/layout/broker_paths.h"
#include "common/layout/client_path_config.h"
#include "common/layout/components.h"
#include "common/layout/hollis_path_config.h"
#include "common/layout/path_util.h"
#include "testing/temp_dir.h"

namespace common::layout {
namespace {

using testing_support::TempDir;

TEST(PathUtil, CleansLexically) {
  // CleanPath works on text alone: "." and repeated slashes go, ".." removes the element before
  // it, ".." above the root is dropped, leading ".." of a relative path stay, and an empty path
  // becomes ".".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"../../x", "../../x"},
      {"a/../..", ".."},
      {"/opt/x/components/brantle/r1/../../..", "/opt/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(BrokerPaths, FollowTheWorkingDirectory) {
  // The directory is fixed to what a broker release folder would give, so every path is checked
  // against base /opt/x.
  BrokerPaths paths([] { return Result<std::string>("/opt/x/components/brantle/r1"); });
  EXPECT_EQ(*paths.GetBaseFolderPath(), "/opt/x");
  EXPECT_EQ(*paths.GetBrantleCommonFolderPath(), "/opt/x/components/brantle/common");
  EXPECT_EQ(*paths.GetBrantleTempFolderPath(), "/opt/x/components/brantle/common/temp");
  EXPECT_EQ(*paths.GetBrantleConfigFilePath(),
            "/opt/x/components/brantle/common/brantle_config.json");
  EXPECT_EQ(*paths.GetMetricsFilePath(), "/opt/x/components/brantle/common/brantle_metrics.log");
  EXPECT_EQ(*paths.GetBeaconConfigPath(), "/opt/x/components/brantle/common/beacon_info.json");
  EXPECT_EQ(*paths.GetBootstrapCfgPath(), "/opt/x/components/bootstrap/common/bootstrap.cfg");
  EXPECT_EQ(*paths.GetLastSuccessfulCommunicationPath(),
            "/opt/x/components/bootstrap/common/last_successful_heartbeat_info.json");
  EXPECT_EQ(paths.GetCertFilePath(), "/opt/x/components/bootstrap/common/ssl");
}

TEST(BrokerPaths, UnknownWorkingDirectory) {
  // Getters returning Result pass the function's error on unchanged; only the cert path turns it
  // into empty text.
  BrokerPaths paths([] { return Result<std::string>(Error("getwd: gone")); });
  EXPECT_EQ(paths.GetBrantleCommonFolderPath().error().message(), "getwd: gone");
  EXPECT_EQ(paths.GetCertFilePath(), "");
}

TEST(ClientPathConfig, FromEnvironment) {
  // The value reaches DefaultPathConfig through the environment. Unsetting it afterwards keeps it
  // out of other tests and shows the relative fallback.
  setenv("BOOTSTRAP_COMPONENT_COMMON", "/opt/x/components/bootstrap/common", 1);
  EXPECT_EQ(DefaultPathConfig().RpcSocketFile, "/opt/x/components/hollis/common/hollis.rpc.sock");
  EXPECT_EQ(DefaultPathConfig().SocketFile, "/opt/x/components/hollis/common/communicator.sock");
  unsetenv("BOOTSTRAP_COMPONENT_COMMON");
  EXPECT_EQ(DefaultPathConfig().RpcSocketFile, "../../../components/hollis/common/hollis.rpc.sock");
  EXPECT_EQ(DefaultPathConfig().PipeNameFile, "../../../components/hollis/common/pipe_name.txt");
}

TEST(HollisPathConfig, AllFiles) {
  // Spot checks fields under each of the three common folders.
  auto p = NewHollisPathConfig("/opt/x");
  EXPECT_EQ(p.CertFolder, "/opt/x/components/bootstrap/common/ssl");
  EXPECT_EQ(p.SmartSocketFile, "/opt/x/components/vantor_agent/common/config/SmartSocket.json");
  EXPECT_EQ(p.AgentConfigFilePath, "/opt/x/components/vantor_agent/common/config.json");
  EXPECT_EQ(p.LockFile, "/opt/x/components/hollis/common/hollis.lock");
  EXPECT_EQ(p.ProxyConfigFile, "/opt/x/components/bootstrap/common/proxy.config");
  EXPECT_EQ(p.MetricsFile, "/opt/x/components/hollis/common/hollis_metrics.log");
}

TEST(BrokerClientID, RendersTheMemberAsText) {
  TempDir dir;
  struct Case {
    const char* content;  // nullptr: no file
    std::string want;
  } cases[] = {
      {R"({"Client-ID":"0123456789abcdef0123456789ABCDEF"})", "0123456789abcdef0123456789ABCDEF"},
      {R"({"Client-ID":12})", "12"},
      {R"({"Client-ID":true})", "true"},
      {R"({"Client-ID":null})", ""},
      {R"({})", ""},
      {R"(not json)", ""},
      {nullptr, ""},
  };
  // Each case starts with no file, so the missing-file case really sees none; numbers and booleans
  // come out as text, and null, a missing member, invalid JSON and no file all give empty text.
  for (const auto& c : cases) {
    std::filesystem::remove(dir.path() / "bootstrap.cfg");
    if (c.content != nullptr) dir.WriteFile("bootstrap.cfg", c.content);
    EXPECT_EQ(GetClientID((dir.path() / "bootstrap.cfg").string()), c.want)
        << (c.content ? c.content : "(missing)");
  }
}

TEST(HollisClientID, MustBe32HexDigits) {
  // The paths point nowhere; only the environment matters for the client ID.
  HollisPathConfig paths = NewHollisPathConfig("/nonexistent");
  AllConfig config(&paths);
  struct Case {
    const char* value;
    std::string error;
  } cases[] = {
      {"", "CLIENT_ID cannot be found"},
      {"0123456789abcdef0123456789abcde", "CLIENT_ID is not valid md5"},
      {"0123456789abcdef0123456789abcdef0", "CLIENT_ID is not valid md5"},
      {"0123456789abcdef0123456789abcdeg", "CLIENT_ID is not valid md5"},
      {"0123456789abcdef0123456789ABCDEF", ""},
  };
  // Cases cover an empty value, hex one digit short, one digit long and with a non-hex letter,
  // then a valid mixed-case value.
  for (const auto& c : cases) {
    setenv("BOOTSTRAP_CLIENT_ID", c.value, 1);
    auto id = config.GetClientID();
    if (c.error.empty()) {
      ASSERT_TRUE(id.ok());
      EXPECT_EQ(*id, c.value);
    } else {
      ASSERT_FALSE(id.ok()) << c.value;
      EXPECT_EQ(id.error().message(), c.error);
    }
  }
  unsetenv("BOOTSTRAP_CLIENT_ID");
  EXPECT_EQ(config.GetClientID().error().message(), "CLIENT_ID cannot be found");
}

TEST(HollisRegion, FromHeartbeatFile) {
  TempDir dir;
  HollisPathConfig paths = NewHollisPathConfig(dir.path().string());
  AllConfig config(&paths);
  // No heartbeat file exists yet, so reading fails and the address builder passes that error on.
  EXPECT_FALSE(config.GetIngressAPIServerName().ok());  // no heartbeat file yet

  dir.WriteFile("components/bootstrap/common/last_successful_heartbeat_info.json",
                R"({"url":"","serverType":"x","region":"eu2","Extra":1})");
  // The file spells the member "region", yet it is found; the other members are ignored.
  EXPECT_EQ(*config.GetRegion(), "eu2");
  // Setting this variable fixes the domain the address is built with.
  setenv("ORVANE_INGRESS_DOMAIN", "ingress.test", 1);
  EXPECT_EQ(*config.GetIngressAPIServerName(), "https://eu2.api.ingress.test");
  unsetenv("ORVANE_INGRESS_DOMAIN");

  dir.WriteFile("components/bootstrap/common/last_successful_heartbeat_info.json", "{}");
  // An object without the member gives an empty region, not an error.
  EXPECT_EQ(*config.GetRegion(), "");
}

TEST(HollisRegion, WrongKindsAreDecodingErrors) {
  TempDir dir;
  HollisPathConfig paths = NewHollisPathConfig(dir.path().string());
  AllConfig config(&paths);
  struct Case {
    std::string file, region, error;  // error empty: success with `region`
  } cases[] = {
      {R"({"Region":"us1"})", "us1", ""},
      {R"({"Region":null})", "", ""},
      {"null", "", ""},
      {R"({"Region":5})", "", "json: cannot unmarshal number into field Region of type string"},
      {R"({"region":{"a":1}})", "",
       "json: cannot unmarshal object into field Region of type string"},
      {R"({"Region":true})", "", "json: cannot unmarshal bool into field Region of type string"},
      {R"(["us1"])", "", "json: cannot unmarshal array into Go value of type HeartbeatInfo"},
      {R"("us1")", "", "json: cannot unmarshal string into Go value of type HeartbeatInfo"},
  };
  // Each case rewrites the same file. Member-level kind errors name the field Region, file-level
  // ones name HeartbeatInfo, and the address builder must return the identical message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    dir.WriteFile("components/bootstrap/common/last_successful_heartbeat_info.json", c.file);
    auto region = config.GetRegion();
    auto url = config.GetIngressAPIServerName();
    if (c.error.empty()) {
      ASSERT_TRUE(region.ok()) << region.error().message();
      EXPECT_EQ(*region, c.region);
    } else {
      ASSERT_FALSE(region.ok());
      EXPECT_EQ(region.error().message(), c.error);
      ASSERT_FALSE(url.ok());
      EXPECT_EQ(url.error().message(), c.error);
    }
  }
}

TEST(Components, Tables) {
  // hollis has an id but is not among the components that may register.
  EXPECT_EQ(ComponentMap().count("hollis"), 0u);
  EXPECT_EQ(ComponentMap().count("Brantle"), 0u);  // exact case
  EXPECT_EQ(ComponentMap().at("bastil_linux"), "bastil_linux");
  EXPECT_EQ(ComponentMap().size(), 8u);
  EXPECT_EQ(ComponentIdMap().at("hollis"), 1);
  EXPECT_EQ(ComponentIdMap().at("test_component"), 9);
}

TEST(BrokerConfigFile, CreatedWithDefaultsOnceAndThenLeftAlone) {
  // Fixing the umask makes the created file's mode, 0666 less 022, predictably 0644.
  umask(022);
  TempDir dir;
  // The working directory is a release folder under components/brantle, so the base is the
  // temporary folder itself.
  const std::string wd = (dir.path() / "components/brantle/r1").string();
  BrokerPaths paths([wd] { return Result<std::string>(wd); });
  ASSERT_TRUE(CreateConfigFileIfNotExists(paths).ok());
  const std::string file = "components/brantle/common/brantle_config.json";
  // Keys come out sorted at every level, tab-indented, with no trailing newline.
  EXPECT_EQ(dir.ReadFile(file),
            "{\n\t\"IncomingCRPQueueSizeLimit\": \"10\",\n\t\"osquery\": {\n"
            "\t\t\"disable_events\": \"false\",\n\t\t\"logger_min_status\": \"1\"\n\t}\n}");
  EXPECT_EQ(std::filesystem::status(dir.path() / file).permissions(), std::filesystem::perms(0644));

  // A second call must find the file and leave even non-JSON content as it is.
  dir.WriteFile(file, "anything at all");
  ASSERT_TRUE(CreateConfigFileIfNotExists(paths).ok());
  EXPECT_EQ(dir.ReadFile(file), "anything at all");
}

}  // namespace
}  // namespace common::layout
