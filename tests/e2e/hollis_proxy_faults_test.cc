// What hollis's proxy socket must never do, whatever a component sends: sign for a host other
// than the platform's, change the request on its way, let the environment pick the route, hold a
// connection for a caller that left, or show a proxy password.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>

#include "tests/e2e/hollis_proxy_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::WaitUntil;

constexpr char kRefused[] = "Server Error: failed to process request\n";

class HollisProxyFaultsTest : public HollisProxyTest {
 protected:
  // The simulator as the one direct ingress server, hollis started.
  void StartDirect(std::map<std::string, std::string> env = {}) {
    StartSim();
    WriteServers({{Direct("us1"), 1}}, {Direct("us1")});
    StartHollis(std::move(env));
  }

  Answer Request(ProxyRequest r) { return Send(socket_, r.Header("Component-ID: test_component")); }

  // The answers of `n` callers sending at the same time.
  static std::vector<Answer> Concurrently(int n, const std::function<Answer()>& send) {
    std::vector<std::future<Answer>> pending;
    for (int i = 0; i < n; ++i) pending.push_back(std::async(std::launch::async, send));
    std::vector<Answer> answers;
    for (auto& p : pending) answers.push_back(p.get());
    return answers;
  }

  // Connections to the platform whose client (hollis) has closed them.
  size_t ClosedByClient() {
    size_t n = 0;
    for (const json& c : admin().Get("/admin/connections"))
      n += c["clientClosedMs"].is_null() ? 0 : 1;
    return n;
  }
};

TEST_F(HollisProxyFaultsTest, SignsOnlyForThePlatformHostItMatched) {
  StartDirect();
  const std::string api = ApiHost("us1");
  struct Case {
    std::string host;    // the Host header
    std::string target;  // the request target as sent
  };
  const std::vector<Case> cases = {
      {api + ":443@elsewhere.test", "/v1/forward/userinfo"},
      {api, ".elsewhere.test/v1/forward/dot"},
      {api, "@elsewhere.test/v1/forward/at"},
      {api, "http://" + api + "@elsewhere.test/v1/forward/absolute"},
      {api + "/x", "/v1/forward/slash"},
      {api + ":44x", "/v1/forward/port"},
      {"[::1", "/v1/forward/bracket"},
  };
  for (const auto& c : cases) {
    Answer a =
        Request(PutTo("http://" + api + "/", "{}").Header("Host: " + c.host).Target(c.target));
    EXPECT_EQ(a.status, 400) << c.host << " " << c.target << "\n" << HollisLog();
    EXPECT_EQ(a.body, kRefused) << c.host << " " << c.target;
  }
  EXPECT_TRUE(admin().Get("/admin/requests?path=/v1/forward/").empty());

  // The two forms that are accepted reach the host they name, signed.
  Answer absolute = Request(
      PutTo("http://" + api + "/", "{}").Target("http://" + api + "/v1/forward/absolute-ok"));
  EXPECT_EQ(absolute.status, 200) << absolute.body << HollisLog();
  Answer withPort = Request(PutTo("http://" + api + ":443/v1/forward/port-ok", "{}"));
  EXPECT_EQ(withPort.status, 200) << withPort.body << HollisLog();
  for (const char* path : {"/v1/forward/absolute-ok", "/v1/forward/port-ok"}) {
    json seen = admin().WaitFor(std::string("/admin/requests?path=") + path,
                                [](const json&) { return true; });
    ASSERT_FALSE(seen.is_null()) << path;
    EXPECT_EQ(seen["verdict"], "accepted") << seen.dump();
  }
}

TEST_F(HollisProxyFaultsTest, RequestGoesUpstreamAsTheComponentSentIt) {
  StartDirect();
  const std::string api = ApiHost("us1");
  // An empty body is still framed: storage refuses a PUT without a length.
  for (const std::string& host : {api, StorageHost("us1")}) {
    const std::string path = "/v1/forward/empty-" + host.substr(4, 3);
    Answer a = Request(PutTo("http://" + host + path, ""));
    EXPECT_EQ(a.status, 200) << a.body << HollisLog();
    json seen = admin().WaitFor("/admin/requests?path=" + path, [](const json&) { return true; });
    ASSERT_FALSE(seen.is_null()) << path;
    EXPECT_EQ(HeaderOf(seen, "Content-Length"), "0") << seen.dump();
  }
  // The path keeps its dot segments.
  Answer dots = Request(PutTo("http://" + api + "/", "{}").Target("/v1/forward/dots/../kept"));
  EXPECT_NE(dots.status, 0);
  json seen = admin().WaitFor(
      "/admin/requests?path=/v1/forward/dots", [](const json&) { return true; },
      std::chrono::seconds(10));
  ASSERT_FALSE(seen.is_null()) << HollisLog();
  EXPECT_EQ(seen["target"], "/v1/forward/dots/../kept");
}

TEST_F(HollisProxyFaultsTest, EnvironmentNoProxyDoesNotOverrideTheRingsProxy) {
  StartSim();
  StartTinyproxy();
  const std::string proxyServer = "http://127.0.0.1:" + std::to_string(kProxyPort);
  std::ofstream(host_->bootstrapCommon() / "proxy.config")
      << R"({"https":"http://user:pass@127.0.0.1:)" << kProxyPort << R"("})";
  WriteServers({{proxyServer, 0.1}, {Direct("us1"), 5}}, {proxyServer, Direct("us1")});
  StartHollis({{"NO_PROXY", kDomain}, {"no_proxy", kDomain}});
  Answer api = Put(ApiHost("us1"), "/v1/forward/test_component", "{}");
  EXPECT_EQ(api.status, 200) << api.body << HollisLog();
  EXPECT_TRUE(HollisLogHas("Transport:" + proxyServer)) << HollisLog();
  // The log names the proxy, so the request went through it.
  EXPECT_NE(ProxyLog().find("CONNECT " + ApiHost("us1") + ":443"), std::string::npos) << ProxyLog();
}

TEST_F(HollisProxyFaultsTest, CallerThatHangsUpEndsItsPlatformTransfer) {
  StartDirect();
  const std::string api = ApiHost("us1");
  ASSERT_EQ(
      admin().Post("/admin/faults", R"({"path":"/v1/forward/slow","delayMs":30000,"count":2})"),
      200);
  // Two callers give up on slow answers at once, one on each connection hollis keeps to the host.
  auto slow = [&] {
    return Request(PutTo("http://" + api + "/v1/forward/slow", "{}").TimeoutMs(1500));
  };
  for (const Answer& gone : Concurrently(2, slow)) EXPECT_EQ(gone.code, CURLE_OPERATION_TIMEDOUT);
  ASSERT_EQ(admin().Get("/admin/requests?path=/v1/forward/slow").size(), 2u);
  // Their transfers end with them: both connections close now, not when the platform answers.
  EXPECT_TRUE(WaitUntil([&] { return ClosedByClient() >= 2; }, std::chrono::seconds(3)))
      << admin().Get("/admin/connections").dump() << HollisLog();
  // So the next caller is not kept waiting for a connection.
  Answer next = Request(PutTo("http://" + api + "/v1/forward/next", "{}").TimeoutMs(5000));
  EXPECT_EQ(next.code, CURLE_OK);
  EXPECT_EQ(next.status, 200) << next.body << HollisLog();
}

TEST_F(HollisProxyFaultsTest, TwoConnectionsPerHostKeptAndTheirSessionsResumed) {
  StartDirect();
  const std::string api = ApiHost("us1");
  const std::string storage = StorageHost("us1");
  // A first request leaves a connection, and its TLS session, to the API host.
  Answer first = Request(PutTo("http://" + api + "/v1/forward/first", "{}"));
  ASSERT_EQ(first.status, 200) << first.body << HollisLog();
  // Answers held a little, so four requests at once to a host need both its connections.
  ASSERT_EQ(
      admin().Post("/admin/faults", R"({"path":"/v1/forward/held","delayMs":300,"count":-1})"),
      200);
  auto fourAtOnce = [&](const std::string& host) {
    auto put = [&] { return Request(PutTo("http://" + host + "/v1/forward/held", "{}")); };
    for (const Answer& a : Concurrently(4, put)) EXPECT_EQ(a.status, 200) << host << a.body;
  };
  for (int round = 0; round < 2; ++round) {
    fourAtOnce(api);
    fourAtOnce(storage);
  }
  const json connections = admin().Get("/admin/connections");
  std::map<std::string, std::vector<json>> byHost;
  for (const json& c : connections) {
    byHost[c["serverName"].is_string() ? c["serverName"].get<std::string>() : ""].push_back(c);
  }
  // Two per host, kept between the rounds: none was closed to make room for another host's.
  ASSERT_EQ(byHost[api].size(), 2u) << connections.dump();
  EXPECT_EQ(byHost[storage].size(), 2u) << connections.dump();
  EXPECT_EQ(ClosedByClient(), 0u) << connections.dump();
  // The second connection to the API host resumed the session of the first.
  EXPECT_FALSE(byHost[api][0]["offersSession"].get<bool>()) << connections.dump();
  EXPECT_TRUE(byHost[api][1]["offersSession"].get<bool>()) << connections.dump();
}

TEST_F(HollisProxyFaultsTest, ProxyPasswordNeverReachesTheLog) {
  StartDirect();
  // Passwords holding the characters that make the proxy text fail to parse.
  int logged = 0;
  for (const std::string password : {"se#cret", "se?cret", "se/cret"}) {
    std::ofstream(host_->bootstrapCommon() / "proxy.config")
        << R"({"https":"http://user:)" << password << R"(@127.0.0.1:3128"})";
    // A re-read of the server files asks for the proxy again.
    WriteServers({{Direct("us1"), 1}}, {Direct("us1")});
    ++logged;
    auto count = [this]() {
      int n = 0;
      const std::string log = HollisLog();
      for (auto at = log.find("invalid config file proxy"); at != std::string::npos;
           at = log.find("invalid config file proxy", at + 1)) {
        ++n;
      }
      return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return count() >= logged; })) << HollisLog();
    logged = count();
  }
  EXPECT_TRUE(HollisLogHas("http://<username>:<password>@127.0.0.1:3128")) << HollisLog();
  EXPECT_EQ(HollisLog().find("cret"), std::string::npos) << HollisLog();
}

TEST_F(HollisProxyFaultsTest, AnswersAndLogLinesOfItsOwn) {
  StartDirect();
  const std::string api = ApiHost("us1");
  // A request the server cannot read gets the proxy's 400, not the library's text.
  Answer malformed =
      Request(PutTo("http://" + api + "/v1/forward/x", "{}").Header("Content-Length: 12ab"));
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, kRefused);
  // A client that asks to continue is told to at once instead of waiting to send its body.
  Answer upload = Request(
      PutTo("http://" + api + "/v1/forward/continued", std::string(4096, 'x')).AskToContinue());
  EXPECT_EQ(upload.status, 200) << upload.body << HollisLog();
  EXPECT_NE(upload.headers.find("HTTP/1.1 100 Continue"), std::string::npos) << upload.headers;
  // Lines made of a tag and the request's record have a blank between them.
  EXPECT_TRUE(HollisLogHas("[Request Success] Component-ID:test_component")) << HollisLog();
  Answer foreign = Put("elsewhere.example.test", "/x", "{}");
  EXPECT_EQ(foreign.status, 400);
  EXPECT_TRUE(HollisLogHas("[Request Failure] Component-ID:test_component")) << HollisLog();
}

}  // namespace
}  // namespace e2e
