/*
 * Drives the real proxy handler, built over a temporary installation layout with no platform
 * reachable, through its in-process HTTP interface. SetUp writes the client ID, a heartbeat with
 * region us1 and host credentials. Each test may then write the two server files with
 * WriteServers, builds a handler with Handler, calls StartConfMonitor and sends requests with
 * Call. The tests check the status, text body and content type of refusals and failures, the lines
 * logged, the metrics recorded in registry_, and what GetEnv reports before and after a server
 * list exists.
 */
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/compat/http.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hollis/proxy/proxy_handler.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/test_credentials.h"

namespace hollis::proxy {
namespace {

namespace fs = std::filesystem;
// Ingress domain given to every handler; each request URL below is either a host under it or one
// chosen to fall outside it.
constexpr char kDomain[] = "orvane.example";
// Thirty-two lowercase hex digits; proxy_handler_test shows that a non-hex character makes
// construction fail.
constexpr char kClientId[] = "0123456789abcdef0123456789abcdef";

struct Reply {
  unsigned status = 0;
  std::string body;
  std::string contentType;
};

class PlatformProxyHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BOOTSTRAP_CLIENT_ID", kClientId, 1);
    // paths_ is filled here, after config_ was already built with its address.
    paths_ = common::layout::NewHollisPathConfig(dir_.path().string());
    fs::create_directories(fs::path(paths_.SmartSocketFile).parent_path());
    fs::create_directories(fs::path(paths_.BootstrapHeartbeatFile).parent_path());
    // Region us1 written here is what GetEnv reports as Region.
    std::ofstream(paths_.BootstrapHeartbeatFile) << R"({"Region":"us1"})";
    testing_support::WriteHostCredentials(paths_.CertFolder);
  }

  void WriteServers(const std::string& smart, const std::string& config) {
    std::ofstream(paths_.SmartSocketFile) << smart;
    std::ofstream(paths_.AgentConfigFilePath) << config;
  }

  // The domain and a 10-second timeout are set over whatever options are passed; other fields,
  // such as maxSignedBodyBytes, are kept.
  std::unique_ptr<ProxyHandler> Handler(ProxyHandlerOptions options = {}) {
    options.domain = kDomain;
    options.requestTimeoutSeconds = 10;
    auto h = NewProxyHandler(paths_, config_, table_, io_.unixEventPort,
                             io_.provider->getNetwork(), io_.provider->getTimer(), registry_,
                             options);
    EXPECT_TRUE(h.ok());
    return h.ok() ? std::move(*h) : nullptr;
  }

  Reply Call(ProxyHandler& handler, kj::HttpMethod method, const std::string& url,
             const std::string& body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto client = kj::newHttpClient(handler);
    kj::HttpHeaders h(table_);
    for (auto& [n, v] : headers) h.add(n, v);
    auto req = client->request(method, url, h, static_cast<uint64_t>(body.size()));
    // The handler may answer without reading the body: the write must not hold the test up.
    auto write =
        req.body->write(body.data(), body.size()).attach(kj::mv(req.body)).eagerlyEvaluate(nullptr);
    auto resp = req.response.wait(io_.waitScope);
    Reply r;
    r.status = resp.statusCode;
    KJ_IF_MAYBE (ct, resp.headers->get(kj::HttpHeaderId::CONTENT_TYPE)) {
      r.contentType = ct->cStr();
    }
    // The whole answer body is read before returning, so each Call ends its exchange before the
    // next one starts.
    r.body = resp.body->readAllText().wait(io_.waitScope).cStr();
    return r;
  }

  testing_support::TempDir dir_;
  common::layout::HollisPathConfig paths_;
  common::layout::AllConfig config_{&paths_};
  std::unique_ptr<kj::AsyncIoContext> ioOwner_ =
      std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo());
  kj::AsyncIoContext& io_ = *ioOwner_;
  std::unique_ptr<kj::HttpHeaderTable> tableOwner_ = std::make_unique<kj::HttpHeaderTable>();
  kj::HttpHeaderTable& table_ = *tableOwner_;
  // Every handler built here records its metrics in this registry, which the tests dump with
  // buildPayload(0).
  std::shared_ptr<registry::Registry> registry_ = std::make_shared<registry::Registry>("hollis");
};

// No server files are written, so even a storage host under the domain gets 504, and the failure
// is counted as a communicator error tagged with that status.
TEST_F(PlatformProxyHandlerTest, WithoutServerListTheRouteIsUnavailable) {
  auto handler = Handler();
  testing_support::LogCapture logs;
  Reply r = Call(*handler, kj::HttpMethod::PUT, "http://us1.storage.orvane.example/b/k", "x",
                 {{"Component-ID", "test_component"}});
  EXPECT_EQ(r.status, 504u);
  EXPECT_EQ(r.body, "Server Error: connection to the platform is unavailable\n");
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_TRUE(logs.Contains("Error:{Transport: no server list available}"));
  auto payload = registry_->buildPayload(0);
  std::string text = payload.dump();
  EXPECT_NE(text.find("communicator_errors"), std::string::npos) << text;
  EXPECT_NE(text.find("request_count"), std::string::npos);
  EXPECT_NE(text.find(R"("status_code":"504")"), std::string::npos);
}

// With maxSignedBodyBytes at 8, the nine-byte api-host body in the last case is one byte over the
// limit and gets 413.
TEST_F(PlatformProxyHandlerTest, RefusedRequests) {
  WriteServers(R"({"https://us1.api.orvane.example:443":{"metric":1}})",
               R"({"message_server":["https://us1.api.orvane.example:443"]})");
  ProxyHandlerOptions options;
  options.maxSignedBodyBytes = 8;
  auto handler = Handler(options);
  ASSERT_TRUE(handler->StartConfMonitor().ok());
  struct Case {
    std::string url;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string text;
    std::string logged;
  };
  // The second case puts the ingress domain inside a longer host and is refused like an unknown
  // host, so containing the domain is not enough to match.
  const Case cases[] = {
      {"http://elsewhere.example.test/x",
       "",
       {},
       400,
       "Server Error: failed to process request\n",
       "Error:{Request transform: unknown URL; no matched header provider for host name "
       "elsewhere.example.test}"},
      {"http://us1.api.orvane.example.evil.test/x",
       "",
       {},
       400,
       "Server Error: failed to process request\n",
       "no matched header provider"},
      {"http://us1.api.orvane.example/x",
       "123456789",
       {},
       413,
       "Client Error: request body too large\n",
       "request body too large"},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so each expected line is checked against that case's request only.
    testing_support::LogCapture logs;
    Reply r = Call(*handler, kj::HttpMethod::PUT, c.url, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.body, c.text) << c.url;
    EXPECT_TRUE(logs.Contains(c.logged)) << c.url;
    EXPECT_TRUE(logs.Contains("[Request Failure]")) << c.url;
  }
}

// Nothing listens on ports 1 and 2, so every request fails with 500; the first is logged against
// :1 and the second against :2.
TEST_F(PlatformProxyHandlerTest, ARefusedRouteMovesToTheNextServer) {
  // Two proxies that refuse connections: each failure moves the ring on.
  WriteServers(R"({"http://127.0.0.1:1":{"metric":1},"http://127.0.0.1:2":{"metric":2}})",
               R"({"message_server":["http://127.0.0.1:1","http://127.0.0.1:2"]})");
  auto handler = Handler();
  ASSERT_TRUE(handler->StartConfMonitor().ok());
  // One capture spans both calls: the :2 line can only appear once the first failure has moved the
  // route on.
  testing_support::LogCapture logs;
  for (const char* expected : {"Transport:http://127.0.0.1:1", "Transport:http://127.0.0.1:2"}) {
    Reply r = Call(*handler, kj::HttpMethod::PUT, "http://us1.storage.orvane.example/b/k", "x");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "Server Error: request failed to reach the platform\n");
    EXPECT_TRUE(logs.Contains(expected)) << expected;
  }
  std::string text = registry_->buildPayload(0).dump();
  EXPECT_NE(text.find("transport_errors"), std::string::npos) << text;
}

TEST_F(PlatformProxyHandlerTest, GetEnvFollowsTheRoute) {
  auto handler = Handler();
  auto none = handler->GetEnv();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "call to GetEnv failed: server URL is nil");
  WriteServers(
      R"({"http://127.0.0.1:3128":{"metric":1},"https://us1.api.orvane.example:443":{"metric":2}})",
      R"({"message_server":["http://127.0.0.1:3128","https://us1.api.orvane.example:443"]})");
  ASSERT_TRUE(handler->StartConfMonitor().ok());
  auto proxied = handler->GetEnv();
  ASSERT_TRUE(proxied.ok()) << proxied.error().message();
  EXPECT_EQ(proxied->ProxyServer, "127.0.0.1:3128");
  EXPECT_EQ(proxied->Region, "us1");
  EXPECT_EQ(proxied->ClientId, kClientId);
}

}  // namespace
}  // namespace hollis::proxy
