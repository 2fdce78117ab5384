// ferrow provisions a host from the simulator (directly and through an authenticating CONNECT
// proxy), and pingwell checks what it wrote.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/disposable_host.h"
#include "tests/e2e/demo_provisioning.h"
#include "tests/e2e/platform_fixture.h"
#include "tests/e2e/sim_admin.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::BuiltProgram;
using testing_support::ChildProcess;
using testing_support::ReadFileOrEmpty;
using testing_support::WaitUntil;

constexpr int kProxyPort = 3128;
constexpr const char* kProxyPassword = "s3cr3tpw";
// Three labels, so that pingwell finds an ingress server and checks bootstrap and storage too.
constexpr const char* kLongDomain = "agents.orvane.example";

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class ProvisioningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = testing_support::DisposableHost::Create();
    if (!host) GTEST_SKIP() << "no disposable host here: " << host.error().message();
    host_ = std::move(*host);
    out_ = host_->scratch() / "out";
    fs::create_directories(out_);
  }

  void TearDown() override {
    for (auto* p : {proxy_.get(), sim_.get()}) {
      if (p == nullptr) continue;
      p->Signal(SIGTERM);
      p->Wait(std::chrono::seconds(5));
    }
  }

  void StartSimulator(const std::string& domain) {
    domain_ = domain;
    auto names = ProvisioningHosts(domain);
    host_->SetHosts(names);
    StartPlatformSimulator(*host_, ProvisioningSimArgs(domain), sim_, admin_);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([] { return Accepts(8443); })) << sim_->Stderr();
  }

  void StartProxy() {
    const auto conf = host_->scratch() / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << kProxyPort
                        << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Connect\nMaxClients 10\n"
                           "Allow 127.0.0.1\nBasicAuth user "
                        << kProxyPassword << "\n";
    proxy_ = std::make_unique<ChildProcess>(
        ChildProcess::Options{.argv = {"/usr/bin/tinyproxy", "-d", "-c", conf.string()},
                              .cwd = {},
                              .env = {},
                              .outputDir = host_->scratch() / "proxy"});
    ASSERT_TRUE(WaitUntil([] { return Accepts(kProxyPort); })) << proxy_->Stderr();
  }

  std::string ProxyUrl(const std::string& password = kProxyPassword) const {
    return "http://user:" + password + "@127.0.0.1:" + std::to_string(kProxyPort);
  }
  std::string ProxyLog() const { return proxy_->Stdout() + proxy_->Stderr(); }

  // Tags are coloured on any output unless NO_COLOR is set and not empty; most runs turn the
  // colours off to compare plain text.
  ToolRun Ferrow(std::vector<std::string> args, bool colour = false) {
    return RunTool(BuiltProgram("ferrow/ferrow"), args, host_->scratch() / "ferrow",
                   {{"ORVANE_INGRESS_DOMAIN", domain_}, {"NO_COLOR", colour ? "" : "1"}});
  }
  ToolRun Pingwell(std::vector<std::string> args, bool colour = false) {
    return RunTool(BuiltProgram("pingwell/pingwell"), args, host_->scratch() / "pingwell",
                   {{"ORVANE_INGRESS_DOMAIN", domain_}, {"NO_COLOR", colour ? "" : "1"}});
  }
  ToolRun Provision() { return Ferrow({"-token", kInstallToken, "-filepath", out_.string()}); }

  std::unique_ptr<testing_support::DisposableHost> host_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> proxy_;
  std::unique_ptr<SimAdmin> admin_;
  fs::path out_;
  std::string domain_ = kDomain;
};

TEST_F(ProvisioningTest, FerrowProvisionsAndPingwellPassesAllFourTests) {
  StartSimulator(kLongDomain);
  ToolRun ferrow = Ferrow({"--token", kInstallToken, "--filepath", out_.string(), "--debug"},
                          /*colour=*/true);
  ASSERT_EQ(ferrow.status, 0) << ferrow.out << ferrow.err << sim_->Stderr();
  EXPECT_EQ(ferrow.out, "Ferrow Passed                    [\x1b[32mPASS\x1b[0m]\n");
  EXPECT_EQ(ferrow.err.find("demo-install-secret"), std::string::npos) << ferrow.err;

  EXPECT_EQ(ModeOf(out_ / "client.key"), 0600u);
  EXPECT_EQ(ModeOf(out_ / "client.crt"), 0700u);
  const std::string crt = ReadFileOrEmpty(out_ / "client.crt");
  const std::string ca = ReadFileOrEmpty(out_ / "cafile.pem");
  EXPECT_NE(crt.find(ca), std::string::npos) << "the chain ends with the root";
  const std::string config = ReadFileOrEmpty(out_ / "config.json");
  EXPECT_NE(config.find("\"agent_config_id\": 9007199254740993,\n"), std::string::npos) << config;
  EXPECT_EQ(config.back(), '}');

  const json requests = admin_->Get("/admin/requests?path=/api/v1/get_agent_files");
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  EXPECT_EQ(requests[0]["verdict"], "accepted");
  EXPECT_EQ(Header(requests[0], "Cache-Control"), "no-cache");

  ToolRun ping = Pingwell({"-filepath", out_.string(), "-debug"}, /*colour=*/true);
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
  EXPECT_EQ(ping.out,
            "No Proxy URL detected.           [\x1b[32mINFO\x1b[0m]\n"
            "All Connectivity Tests Passed    [\x1b[32mINFO\x1b[0m]\n");
  EXPECT_NE(ping.err.find("\"bootstrap_url_fail\":false,\"storage_url_fail\":false"),
            std::string::npos)
      << ping.err;
  EXPECT_NE(ping.err.find("Checking connection to bootstrap us.bootstrap." +
                          std::string(kLongDomain) + ":8443"),
            std::string::npos)
      << ping.err;
  EXPECT_NE(sim_->Stderr().find("agent ping from provisioned-host-1"), std::string::npos)
      << sim_->Stderr();
}

TEST_F(ProvisioningTest, BothToolsThroughAnAuthenticatingProxy) {
  StartSimulator(kDomain);
  StartProxy();
  ToolRun ferrow = Ferrow({"-token", kInstallToken, "-filepath", out_.string(), "-https-proxy",
                           ProxyUrl(), "-curl-mode", "-debug"});
  ASSERT_EQ(ferrow.status, 0) << ferrow.out << ferrow.err << ProxyLog();
  EXPECT_NE(ferrow.err.find("Proxy in use: http://xxxxx@127.0.0.1:3128"), std::string::npos)
      << ferrow.err;
  EXPECT_NE(ferrow.err.find("TLS NextProtos advertised: [http/1.1]"), std::string::npos);
  EXPECT_NE(ferrow.err.find("ferrow: TLS information = TLS_"), std::string::npos) << ferrow.err;
  EXPECT_EQ((ferrow.out + ferrow.err).find(kProxyPassword), std::string::npos);
  EXPECT_NE(ProxyLog().find("us.deployment." + std::string(kDomain) + ":443"), std::string::npos)
      << ProxyLog();

  ToolRun ping = Pingwell({"-filepath", out_.string(), "-proxyAddress", ProxyUrl(), "-debug"});
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
  EXPECT_EQ(ping.out,
            "Proxy Configuration Configured: http://xxxxx@127.0.0.1:3128 [INFO]\n"
            "All Connectivity Tests Passed    [INFO]\n");
  EXPECT_EQ((ping.out + ping.err).find(kProxyPassword), std::string::npos);
  EXPECT_NE(ProxyLog().find("us." + std::string(kDomain) + ":8443"), std::string::npos)
      << ProxyLog();
}

TEST_F(ProvisioningTest, ProxyRefusalFallsBackToDirect) {
  StartSimulator(kDomain);
  StartProxy();
  ASSERT_EQ(Provision().status, 0);
  ToolRun ping =
      Pingwell({"-filepath", out_.string(), "-proxyAddress", ProxyUrl("wrong"), "-debug"});
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
  EXPECT_NE(ping.out.find("Connectivity Tests with Proxy did not pass. Testing again without "
                          "proxy configuration. [WARNING]\n"),
            std::string::npos)
      << ping.out;
  EXPECT_NE(ping.err.find("connectproxy: non-OK status: 401 Unauthorized"), std::string::npos)
      << ping.err;
}

TEST_F(ProvisioningTest, PartialAndFailedResults) {
  StartSimulator(kDomain);
  ASSERT_EQ(Provision().status, 0);
  // The platform's HTTPS port takes connections and TLS, but no plain probe.
  std::ofstream(out_ / "config.json")
      << R"({"servers":{"ssl://us.api.)" << kDomain << R"(:443":{}}})";
  ToolRun partial = Pingwell({"-filepath", out_.string()});
  EXPECT_EQ(partial.status, 10) << partial.out << partial.err;
  EXPECT_NE(partial.out.find("Socket connect result            [PASS]\n"
                             "Orvane Ping result               [FAIL]\n"
                             "TLS hand-shake result            [PASS]\n"),
            std::string::npos)
      << partial.out;

  // Nothing listens here.
  std::ofstream(out_ / "config.json") << R"({"servers":{"ssl://us.)" << kDomain << R"(:9":{}}})";
  ToolRun down = Pingwell({"-filepath", out_.string()});
  EXPECT_EQ(down.status, 20) << down.out << down.err;
  EXPECT_NE(down.out.find("Socket connect result            [FAIL]\n"), std::string::npos);
}

TEST_F(ProvisioningTest, FerrowFailures) {
  StartSimulator(kDomain);
  ASSERT_EQ(admin_->Post("/admin/faults",
                         R"({"path":"/api/v1/get_agent_files","status":404,"body":"{}"})"),
            200);
  ToolRun notFound = Provision();
  EXPECT_EQ(notFound.status, 12) << notFound.out << notFound.err;
  EXPECT_EQ(notFound.out, "Received an HTTP response code of: 404 [ERROR]\n");
  EXPECT_FALSE(fs::exists(out_ / "client.key"));

  // "eu" has no host entry: the API host and its bootstrap host are unreachable.
  ToolRun unreachable = Ferrow({"-token", "eu:secret", "-filepath", out_.string()});
  EXPECT_EQ(unreachable.status, 3) << unreachable.out << unreachable.err;
  EXPECT_EQ(unreachable.out.rfind("Attempt to reach https://eu.bootstrap." + std::string(kDomain) +
                                      " failed. Result: :\n",
                                  0),
            0u)
      << unreachable.out;
  EXPECT_FALSE(fs::exists(out_ / "client.key"));
}

}  // namespace
}  // namespace e2e
