#include "pingwell/pingwell_app.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "testing/temp_dir.h"

namespace pingwell {
namespace {

class NullConn final : public Conn {
 public:
  common::Result<std::size_t> Read(char*, std::size_t, Deadline) override { return std::size_t{0}; }
  common::Status Write(std::string_view, Deadline) override { return common::Status::Ok(); }
};

// Per address, which tests pass; everything else fails.
struct Reachability {
  std::set<std::string> connect, ping, tls, agent;
  std::vector<std::string> order;  // addresses connected to, in order
};

class FakeProbes final : public Probes {
 public:
  explicit FakeProbes(Reachability& r) : r_(r) {}
  common::Result<std::unique_ptr<Conn>> SocketConnect(const std::string& a) override {
    r_.order.push_back(a);
    last_ = a;
    if (!r_.connect.count(a)) return common::Error("refused");
    return std::unique_ptr<Conn>(std::make_unique<NullConn>());
  }
  common::Status OrvPing(Conn&) override {
    return r_.ping.count(last_) ? common::Status::Ok() : common::Error("EOF");
  }
  common::Result<std::unique_ptr<Conn>> TlsConnect(const std::string& a) override {
    last_ = a;
    if (!r_.tls.count(a)) return common::Error("handshake");
    return std::unique_ptr<Conn>(std::make_unique<NullConn>());
  }
  common::Status AgentPing(Conn&) override {
    return r_.agent.count(last_) ? common::Status::Ok() : common::Error("EOF");
  }

 private:
  Reachability& r_;
  std::string last_;
};

void AllPass(Reachability& r, const std::string& a) {
  r.connect.insert(a);
  r.ping.insert(a);
  r.tls.insert(a);
  r.agent.insert(a);
}

void NoDebug(const std::string&) {}

TEST(ParseProxyAddress, Table) {
  struct Case {
    std::string text;
    std::string redacted;  // empty: no proxy; "!": error
  };
  const Case cases[] = {
      {"", ""},
      {"10.0.0.1:8888", "http://10.0.0.1:8888"},
      {"//10.0.0.1:8888", "http://10.0.0.1:8888"},
      {"http://10.0.0.1:8888", "http://10.0.0.1:8888"},
      {"https://proxy.local", "https://proxy.local:8443"},
      {"proxy.local", "http://proxy.local:8443"},
      {"http://user:secret@proxy:3128", "http://xxxxx@proxy:3128"},
      {"user:secret@proxy:3128", "http://xxxxx@proxy:3128"},
      {"http://user:s%2Fe%3Fc%23r%40et@proxy:3128", "http://xxxxx@proxy:3128"},
      {"HTTP://proxy:3128", "http://proxy:3128"},
      {"http://[::1]", "http://[::1]:8443"},
      {"http://[::1]:3128", "http://[::1]:3128"},
      {"http://pro xy:1", "!"},
      {"http://", "!"},
      // Unencoded, these would end the host part early: refused rather than misread.
      {"http://user:se/cret@proxy:3128", "!"},
      {"http://user:se?cret@proxy:3128", "!"},
      {"http://user:se#cret@proxy:3128", "!"},
      {"http://user:se@cret@proxy:3128", "!"},
      {"user/name:secret@proxy:3128", "!"},
      {"http://proxy:3128/path", "!"},
      {"http://proxy:3128/", "http://proxy:3128"},
  };
  for (const auto& c : cases) {
    auto p = ParseProxyAddress(c.text);
    if (c.redacted == "!") {
      EXPECT_FALSE(p.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.text;
    EXPECT_EQ(p->has_value() ? (*p)->Redacted() : "", c.redacted) << c.text;
  }
  auto user = ParseProxyAddress("http://u%2Fv:p%40s%2Fs@h:1");
  ASSERT_TRUE(user.ok() && user->has_value());
  EXPECT_EQ((*user)->username, "u/v");
  EXPECT_EQ((*user)->password, "p@s/s");
}

TEST(RunTestCases, IngressGetsBootstrapAndStorageChecks) {
  const Domain d = Domain::From("agents.orvane.example");
  Reachability r;
  const std::string ingress = "eu.agents.orvane.example:443";
  AllPass(r, ingress);
  r.connect.insert("eu.bootstrap.agents.orvane.example:443");
  FakeProbes probes(r);
  TestResult t = RunTestCases(ingress, probes, d, NoDebug);
  EXPECT_TRUE(t.isAllPassed());
  EXPECT_TRUE(t.BootstrapURLFail) << "connected, but no ping answer";
  EXPECT_TRUE(t.StorageURLFail);
  EXPECT_EQ(r.order, (std::vector<std::string>{ingress, "eu.bootstrap.agents.orvane.example:443",
                                               "eu.storage.agents.orvane.example:443"}));
}

TEST(RunTestCases, FailedSocketSkipsTheRest) {
  const Domain d = Domain::From("agents.orvane.example");
  Reachability r;
  r.tls.insert("eu.agents.orvane.example:443");
  FakeProbes probes(r);
  TestResult t = RunTestCases("eu.agents.orvane.example:443", probes, d, NoDebug);
  EXPECT_EQ(t.getPassCount(), 0);
  EXPECT_EQ(r.order.size(), 1u);
  EXPECT_FALSE(t.BootstrapURLFail);
}

TEST(RunConnectivityTest, IngressWinsTiesAndTheFirstFullCollectorStops) {
  const Domain d = Domain::From("orvane.example");
  Reachability r;
  r.connect = {"ingress:1", "a:1", "b:1"};
  AllPass(r, "b:1");
  AllPass(r, "c:1");
  FakeProbes probes(r);
  ServerList list{"ingress:1", {"a:1", "b:1", "c:1"}};
  TestResult best = RunConnectivityTest(list, probes, d, NoDebug);
  EXPECT_EQ(best.Address, "b:1");
  EXPECT_EQ(r.order, (std::vector<std::string>{"ingress:1", "a:1", "b:1"}));

  Reachability tie;
  tie.connect = {"ingress:1", "a:1"};
  FakeProbes tieProbes(tie);
  EXPECT_EQ(RunConnectivityTest({"ingress:1", {"a:1"}}, tieProbes, d, NoDebug).Address,
            "ingress:1");

  // A passing ingress server still has the collectors tested, up to the first full pass.
  Reachability all;
  AllPass(all, "ingress:1");
  AllPass(all, "a:1");
  AllPass(all, "b:1");
  FakeProbes allProbes(all);
  EXPECT_EQ(RunConnectivityTest({"ingress:1", {"a:1", "b:1"}}, allProbes, d, NoDebug).Address,
            "ingress:1");
  EXPECT_EQ(all.order, (std::vector<std::string>{"ingress:1", "a:1"}));
}

TEST(TestResult, JsonInDeclarationOrder) {
  TestResult t;
  t.Address = "a<b:1";
  t.SocketConnectRes = true;
  EXPECT_EQ(t.ToJson(),
            R"({"address":"a\u003cb:1","socket_connect_res":true,"orv_ping_res":false,)"
            R"("bootstrap_url_fail":false,"storage_url_fail":false,"tls_connect_res":false,)"
            R"("agent_ping_res":false})");
}

class RunPingwellTest : public ::testing::Test {
 protected:
  RunPingwellTest() {
    env_.console = &console_;
    env_.log = [this](const std::string& l) { log_ += l + "\n"; };
    env_.probes = [this](const std::string& folder, const std::optional<ProxyUrl>& proxy) {
      folders_.push_back(folder);
      return std::unique_ptr<Probes>(std::make_unique<FakeProbes>(proxy ? viaProxy_ : direct_));
    };
    env_.domain = "orvane.example";
    env_.workingDir = dir_.path().string();
    dir_.WriteFile("config.json", R"({"servers":{"ssl://a:1":{},"ssl://b:1":{}}})");
  }

  testing_support::TempDir dir_;
  std::ostringstream console_;
  std::string log_;
  std::vector<std::string> folders_;
  Reachability direct_, viaProxy_;
  PingwellEnvironment env_;
  PingwellOptions options_;
};

TEST_F(RunPingwellTest, AllPassed) {
  AllPass(direct_, "b:1");
  EXPECT_EQ(RunPingwell(options_, env_), 0);
  EXPECT_EQ(console_.str(),
            "No Proxy URL detected.           [INFO]\n"
            "All Connectivity Tests Passed    [INFO]\n");
  EXPECT_EQ(folders_, (std::vector<std::string>{dir_.path().string()}));
  EXPECT_TRUE(log_.empty()) << "no diagnostic lines without debug";
}

TEST_F(RunPingwellTest, PartialResultShowsTheBestAndTen) {
  direct_.connect = {"a:1", "b:1"};
  direct_.ping = {"b:1"};
  EXPECT_EQ(RunPingwell(options_, env_), 10);
  EXPECT_EQ(console_.str(),
            "No Proxy URL detected.           [INFO]\n"
            "No endpoint passed all connectivity tests, displaying the best test result for b:1 "
            "[WARNING]\n"
            "Socket connect result            [PASS]\n"
            "Orvane Ping result               [PASS]\n"
            "TLS hand-shake result            [FAIL]\n"
            "Agent Ping result                [FAIL]\n");
}

TEST_F(RunPingwellTest, NothingPassedIsTwenty) { EXPECT_EQ(RunPingwell(options_, env_), 20); }

TEST_F(RunPingwellTest, ProxyFailureRetriesDirectAndTakesTheBetterResult) {
  options_.proxyAddress = "http://u:secret@proxy:3128";
  options_.debug = true;
  viaProxy_.connect = {"a:1"};
  AllPass(direct_, "a:1");
  EXPECT_EQ(RunPingwell(options_, env_), 0);
  EXPECT_EQ(console_.str(),
            "Proxy Configuration Configured: http://xxxxx@proxy:3128 [INFO]\n"
            "Connectivity Tests with Proxy did not pass. Testing again without proxy "
            "configuration. [WARNING]\n"
            "All Connectivity Tests Passed    [INFO]\n");
  EXPECT_EQ(log_.find("secret"), std::string::npos) << log_;
  EXPECT_NE(log_.find("Proxy Address : http://xxxxx@proxy:3128"), std::string::npos);
  EXPECT_NE(log_.find("runAllTests   : true"), std::string::npos);
}

TEST_F(RunPingwellTest, NoLineShowsAProxySecret) {
  options_.debug = true;
  AllPass(direct_, "a:1");
  for (const std::string proxy :
       {"http://us1:pw1/pw2@proxy:3128", "http://us1:pw1?pw2@proxy:3128",
        "http://us1:pw1#pw2@proxy:3128", "http://us1:pw1%2Fpw2@proxy:3128",
        "us1/us2:pw1@proxy:3128", "//us1:pw1@pw2@proxy:3128"}) {
    options_.proxyAddress = proxy;
    console_.str("");
    log_.clear();
    (void)RunPingwell(options_, env_);
    for (const char* secret : {"us1", "us2", "pw1", "pw2"}) {
      EXPECT_EQ(console_.str().find(secret), std::string::npos) << proxy << "\n" << console_.str();
      EXPECT_EQ(log_.find(secret), std::string::npos) << proxy << "\n" << log_;
    }
  }
}

TEST_F(RunPingwellTest, AnUnreadableWorkingFolderIsNamedNotReplacedByTheRoot) {
  env_.workingDir = common::Error("permission denied");
  EXPECT_EQ(RunPingwell(options_, env_), 1);
  EXPECT_EQ(console_.str(),
            "Connectivity test failed: can't open config file [WARNING]\n"
            "Unable to get current working directory: permission denied [WARNING]\n");
  EXPECT_TRUE(folders_.empty());
}

TEST_F(RunPingwellTest, ConfigFailuresEndEarly) {
  dir_.WriteFile("config.json", "{}");
  EXPECT_EQ(RunPingwell(options_, env_), 4);
  EXPECT_EQ(console_.str(), "Connectivity test failed: malformed config file [WARNING]\n");
  EXPECT_TRUE(folders_.empty());
}

TEST(PingwellFlags, OptionsFromCommandLine) {
  auto parsed = common::cli::ParseFlags(
      PingwellFlags(), {"-filepath", "/f", "--proxyAddress=//1.2.3.4:8888", "-runAllTests=false",
                        "-reportPath", "/r", "-debug"});
  ASSERT_EQ(parsed.outcome, common::cli::FlagParse::Outcome::kOk);
  auto o = OptionsFrom(parsed);
  EXPECT_EQ(o.filepath, "/f");
  EXPECT_EQ(o.proxyAddress, "//1.2.3.4:8888");
  EXPECT_EQ(o.reportPath, "/r");
  EXPECT_TRUE(o.debug);
}

}  // namespace
}  // namespace pingwell
