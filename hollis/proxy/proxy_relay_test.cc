// The handler against a scripted upstream (plain HTTP through the test seam): what reaches the
// platform, and how its answers reach the caller.
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/compat/http.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "hollis/proxy/proxy_handler.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/test_credentials.h"

namespace hollis::proxy {
namespace {

namespace fs = std::filesystem;

// Accepts connections on 127.0.0.1, keeps each request head and answers with canned raw bytes,
// then closes the connection.
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(kj::Network& network, kj::WaitScope& ws)
      : listener_(network.parseAddress("127.0.0.1", 0).wait(ws)->listen()) {}

  uint port() { return listener_->getPort(); }
  std::string answer;
  bool holdAnswer = false;  // read the request head, then answer nothing
  std::vector<std::string> heads;

  kj::Promise<void> ServeOne() {
    return listener_->accept().then([this](kj::Own<kj::AsyncIoStream> conn) {
      auto& c = *conn;
      return readHead(c, kj::heap<std::string>())
          .then([this, &c](std::string head) {
            heads.push_back(head);
            if (holdAnswer) return kj::Promise<void>(kj::NEVER_DONE);
            return c.write(answer.data(), answer.size());
          })
          .then([&c]() { c.shutdownWrite(); })
          .attach(kj::mv(conn));
    });
  }

  // Answers one request and keeps the connection open; takes the next request on it, then
  // hangs up without answering, as a server whose keep-alive ran out at that moment does.
  kj::Promise<void> ServeOneThenDropTheNext() {
    return listener_->accept().then([this](kj::Own<kj::AsyncIoStream> conn) {
      auto& c = *conn;
      return readHead(c, kj::heap<std::string>())
          .then([this, &c](std::string head) {
            heads.push_back(head);
            return c.write(answer.data(), answer.size());
          })
          .then([this, &c]() { return readHead(c, kj::heap<std::string>()); })
          .then([this](std::string head) { heads.push_back(head); })
          .attach(kj::mv(conn));
    });
  }

 private:
  kj::Promise<std::string> readHead(kj::AsyncIoStream& c, kj::Own<std::string> got) {
    auto buf = kj::heapArray<char>(4096);
    auto p = c.tryRead(buf.begin(), 1, buf.size());
    return p.then([this, &c, got = kj::mv(got),
                   buf = kj::mv(buf)](size_t n) mutable -> kj::Promise<std::string> {
      got->append(buf.begin(), n);
      auto end = got->find("\r\n\r\n");
      if (n == 0 || end != std::string::npos) {
        // Read any body announced by Content-Length before answering.
        return kj::Promise<std::string>(*got);
      }
      return readHead(c, kj::mv(got));
    });
  }

  kj::Own<kj::ConnectionReceiver> listener_;
};

std::string Joined(const testing_support::LogCapture& logs) {
  std::string out;
  for (const auto& m : logs.Messages()) out += m + "\n";
  return out;
}

class ProxyRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BOOTSTRAP_CLIENT_ID", "0123456789abcdef0123456789abcdef", 1);
    fs::create_directories(fs::path(paths_.SmartSocketFile).parent_path());
    fs::create_directories(fs::path(paths_.BootstrapHeartbeatFile).parent_path());
    std::ofstream(paths_.BootstrapHeartbeatFile) << R"({"Region":"us1"})";
    std::ofstream(paths_.SmartSocketFile)
        << R"({"https://us1.api.orvane.example:443":{"metric":1}})";
    std::ofstream(paths_.AgentConfigFilePath)
        << R"({"message_server":["https://us1.api.orvane.example:443"]})";
    testing_support::WriteHostCredentials(paths_.CertFolder);
    upstream_ = std::make_unique<ScriptedUpstream>(io_->provider->getNetwork(), io_->waitScope);
  }

  std::unique_ptr<ProxyHandler> Handler(long timeoutSeconds = 10) {
    return Handler(timeoutSeconds, "127.0.0.1:" + std::to_string(upstream_->port()));
  }
  std::unique_ptr<ProxyHandler> Handler(long timeoutSeconds, std::string upstream) {
    ProxyHandlerOptions options;
    options.domain = "orvane.example";
    options.requestTimeoutSeconds = timeoutSeconds;
    options.plainHttpUpstreamForTests = std::move(upstream);
    auto h = NewProxyHandler(paths_, config_, *table_, io_->unixEventPort,
                             io_->provider->getNetwork(), io_->provider->getTimer(), registry_,
                             options);
    EXPECT_TRUE(h.ok());
    auto handler = std::move(*h);
    EXPECT_TRUE(handler->StartConfMonitor().ok());
    return handler;
  }

  // PUTs the two-byte body "{}" to `url` as test_component and expects the upstream's "ok"; the
  // head the upstream received is then in upstream_->heads.
  void PutSmallBody(kj::StringPtr url) {
    upstream_->answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    auto serve = upstream_->ServeOne().eagerlyEvaluate(nullptr);
    auto handler = Handler();
    auto client = kj::newHttpClient(*handler);
    kj::HttpHeaders h(*table_);
    h.add("Component-ID", "test_component");
    auto req = client->request(kj::HttpMethod::PUT, url, h, uint64_t(2));
    auto write = req.body->write("{}", 2).attach(kj::mv(req.body)).eagerlyEvaluate(nullptr);
    auto resp = req.response.wait(io_->waitScope);
    EXPECT_EQ(resp.statusCode, 200u);
    EXPECT_EQ(resp.body->readAllText().wait(io_->waitScope), "ok");
  }

  testing_support::TempDir dir_;
  common::layout::HollisPathConfig paths_ =
      common::layout::NewHollisPathConfig(dir_.path().string());
  common::layout::AllConfig config_{&paths_};
  std::unique_ptr<kj::AsyncIoContext> io_ =
      std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo());
  std::unique_ptr<kj::HttpHeaderTable> table_ = std::make_unique<kj::HttpHeaderTable>();
  std::shared_ptr<registry::Registry> registry_ = std::make_shared<registry::Registry>("hollis");
  std::unique_ptr<ScriptedUpstream> upstream_;
};

TEST_F(ProxyRelayTest, ChunkedAnswerPassesWithoutHopByHopHeaders) {
  upstream_->answer =
      "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n"
      "Keep-Alive: timeout=5\r\nX-Answer: kept\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  auto serve = upstream_->ServeOne().eagerlyEvaluate(nullptr);
  auto handler = Handler();
  auto client = kj::newHttpClient(*handler);
  kj::HttpHeaders h(*table_);
  h.add("Component-ID", "test_component");
  h.add("Connection", "X-Private");
  h.add("X-Private", "secret");
  h.add("Proxy-Authorization", "Basic abc");
  h.add("X-Public", "shown");
  auto req =
      client->request(kj::HttpMethod::PUT, "http://us1.storage.orvane.example/b/k", h, uint64_t(3));
  auto write = req.body->write("abc", 3).attach(kj::mv(req.body)).eagerlyEvaluate(nullptr);
  auto resp = req.response.wait(io_->waitScope);
  EXPECT_EQ(resp.statusCode, 503u);
  EXPECT_EQ(resp.body->readAllText().wait(io_->waitScope), "hello world");
  std::map<std::string, std::string> headers;
  resp.headers->forEach([&](kj::StringPtr n, kj::StringPtr v) { headers[n.cStr()] = v.cStr(); });
  EXPECT_EQ(headers["X-Answer"], "kept");
  EXPECT_EQ(headers.count("Keep-Alive"), 0u);
  ASSERT_EQ(upstream_->heads.size(), 1u);
  const std::string& head = upstream_->heads[0];
  EXPECT_NE(head.find("X-Public: shown"), std::string::npos) << head;
  EXPECT_NE(head.find("Client-ID: 0123456789abcdef0123456789abcdef"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-Private"), std::string::npos) << head;
  EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
  EXPECT_EQ(head.find("Component-ID"), std::string::npos) << head;
  EXPECT_EQ(head.find("Authorization:"), std::string::npos) << head;
}

TEST_F(ProxyRelayTest, AnswerCutOffIsAnErrorForTheCaller) {
  const char* answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
  };
  auto handler = Handler();
  for (const char* answer : answers) {
    upstream_->answer = answer;
    auto serve = upstream_->ServeOne().eagerlyEvaluate(nullptr);
    testing_support::LogCapture logs;
    auto client = kj::newHttpClient(*handler);
    kj::HttpHeaders h(*table_);
    auto req = client->request(kj::HttpMethod::GET, "http://us1.storage.orvane.example/b/k", h);
    auto resp = req.response.wait(io_->waitScope);
    EXPECT_EQ(resp.statusCode, 200u);
    EXPECT_ANY_THROW(resp.body->readAllText().wait(io_->waitScope)) << answer;
    EXPECT_TRUE(logs.Contains("answer cut off")) << answer;
  }
}

TEST_F(ProxyRelayTest, ChunkedAnswerCutOffEndsTheCallersConnectionWithoutFinalChunk) {
  upstream_->answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  auto serve = upstream_->ServeOne().eagerlyEvaluate(nullptr);
  auto handler = Handler();
  kj::HttpServer server(io_->provider->getTimer(), *table_, *handler);
  auto pipe = kj::newTwoWayPipe();
  auto listen = server.listenHttp(kj::mv(pipe.ends[0])).eagerlyEvaluate(nullptr);
  std::string request =
      "GET /b/k HTTP/1.1\r\nHost: us1.storage.orvane.example\r\nContent-Length: 0\r\n\r\n";
  pipe.ends[1]->write(request.data(), request.size()).wait(io_->waitScope);
  std::string got = pipe.ends[1]->readAllText().wait(io_->waitScope).cStr();
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("hello"), std::string::npos) << got;
  // The connection ended (readAllText returned) and the body never ended properly.
  EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos) << got;
}

TEST_F(ProxyRelayTest, ApiRequestsAreSignedOverTheBodySent) {
  PutSmallBody("http://us1.api.orvane.example/v1/_clientId_/x/_clientId_");
  ASSERT_EQ(upstream_->heads.size(), 1u);
  const std::string& head = upstream_->heads[0];
  EXPECT_EQ(
      head.rfind("PUT /v1/0123456789abcdef0123456789abcdef/x/0123456789abcdef0123456789abcdef "
                 "HTTP/1.1\r\n",
                 0),
      0u)
      << head;
  EXPECT_NE(head.find("Authorization: HmacSHA256 Signature="), std::string::npos) << head;
  EXPECT_NE(head.find("Domain-ID: "), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 2"), std::string::npos) << head;
}

// An answer that waits whole in the socket while a slow caller holds the transfer paused still
// arrives whole once the caller reads.
TEST_F(ProxyRelayTest, LargeAnswerToASlowCallerArrivesWhole) {
  const std::string body(1 << 20, 'a');
  upstream_->answer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto serve = upstream_->ServeOne().eagerlyEvaluate(nullptr);
  auto handler = Handler();
  auto client = kj::newHttpClient(*handler);
  kj::HttpHeaders h(*table_);
  h.add("Component-ID", "test_component");
  auto req = client->request(kj::HttpMethod::GET, "http://us1.storage.orvane.example/big", h);
  auto resp = req.response.wait(io_->waitScope);
  ASSERT_EQ(resp.statusCode, 200u);
  // The caller reads nothing for a while: the transfer pauses with the rest in the socket.
  io_->provider->getTimer().afterDelay(300 * kj::MILLISECONDS).wait(io_->waitScope);
  auto started = std::chrono::steady_clock::now();
  auto got = resp.body->readAllText().wait(io_->waitScope);
  EXPECT_EQ(got.size(), body.size());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// A small body leaves with its request head in one write, and gains no content type the
// component did not send.
TEST_F(ProxyRelayTest, SmallBodiesLeaveWithTheirHead) {
  for (const char* host : {"us1.api.orvane.example", "us1.storage.orvane.example"}) {
    SCOPED_TRACE(host);
    upstream_->heads.clear();
    PutSmallBody(kj::str("http://", host, "/bucket/object"));
    ASSERT_EQ(upstream_->heads.size(), 1u);
    const std::string& sent = upstream_->heads[0];
    EXPECT_EQ(sent.rfind("PUT /bucket/object HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_NE(sent.find("Content-Length: 2\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Content-Type"), std::string::npos) << sent;
    EXPECT_EQ(sent.substr(sent.size() - 6), "\r\n\r\n{}") << sent;
  }
}

// A caller that stops reading a large answer does not hold the exchange, and the platform
// connection under it, beyond the request's deadline: its answer is broken off.
TEST_F(ProxyRelayTest, CallerThatStopsReadingIsGivenUp) {
  const std::string body(4 << 20, 'a');
  upstream_->answer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto serve = upstream_->ServeOne().eagerlyEvaluate(nullptr);
  auto handler = Handler(1);
  kj::Timer& timer = io_->provider->getTimer();
  kj::HttpServer server(timer, *table_, *handler);
  auto pipe = kj::newTwoWayPipe();
  testing_support::LogCapture logs;
  auto served = server.listenHttp(kj::mv(pipe.ends[0]))
                    .then([]() { return true; }, [](kj::Exception&&) { return true; });
  std::string request = "GET /big HTTP/1.1\r\nHost: us1.storage.orvane.example\r\n\r\n";
  pipe.ends[1]->write(request.data(), request.size()).wait(io_->waitScope);
  // The caller reads nothing from here on.
  auto tooLate = timer.afterDelay(5 * kj::SECONDS).then([]() { return false; });
  EXPECT_TRUE(served.exclusiveJoin(kj::mv(tooLate)).wait(io_->waitScope));
  EXPECT_TRUE(logs.Contains("[Request Failure]")) << Joined(logs);
  // The platform sent its answer in time: the caller is named, not the platform.
  EXPECT_TRUE(logs.Contains("the caller did not take the answer")) << Joined(logs);
  EXPECT_FALSE(logs.Contains("the platform did not finish")) << Joined(logs);
}

// Only failures of the route move the ring to the next server: dialling, TLS, the connection,
// an upstream that does not answer in time. A caller that stalls its own upload does not.
TEST_F(ProxyRelayTest, OnlyTheRoutesOwnFailuresMoveTheRing) {
  constexpr char kRingMoved[] = "Direct ingress via new cell is unreachable";
  struct Case {
    const char* name;
    bool refuseConnections;  // nothing listens where the upstream should be
    bool stallUpload;        // the caller announces a large body and sends ten bytes of it
    bool ringMoves;
  };
  const Case cases[] = {
      {"upstream does not answer", false, false, true},
      {"connection refused", true, false, true},
      {"caller stalls its upload", false, true, false},
  };
  // With a new-cell server listed, the first failure charged to the route says so in the log.
  std::ofstream(paths_.SmartSocketFile) << R"({"https://us1.api.orvane.example:443":{"metric":1},
      "https://us1.main.orvane.example:443":{"metric":1,"is_jailed":false}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_ = std::make_unique<ScriptedUpstream>(io_->provider->getNetwork(), io_->waitScope);
    upstream_->holdAnswer = true;
    auto serve = upstream_->ServeOne().eagerlyEvaluate(nullptr);
    std::string upstreamAt = "127.0.0.1:" + std::to_string(upstream_->port());
    if (c.refuseConnections) upstream_.reset();
    testing_support::LogCapture logs;
    auto handler = Handler(1, upstreamAt);
    auto client = kj::newHttpClient(*handler);
    kj::HttpHeaders h(*table_);
    h.add("Component-ID", "test_component");
    const uint64_t length = c.stallUpload ? 200000 : 2;
    auto req =
        client->request(kj::HttpMethod::PUT, "http://us1.storage.orvane.example/b/k", h, length);
    auto write = req.body->write(c.stallUpload ? "0123456789" : "{}", c.stallUpload ? 10 : 2)
                     .eagerlyEvaluate(nullptr);
    auto resp = req.response.wait(io_->waitScope);
    EXPECT_EQ(resp.statusCode, 500u);
    EXPECT_EQ(logs.Contains(kRingMoved), c.ringMoves) << Joined(logs);
  }
}

// Every "component" tag value in a metrics payload.
std::set<std::string> ComponentTags(const nlohmann::ordered_json& payload) {
  std::set<std::string> out;
  for (const auto& metric : payload["metrics"]) {
    if (metric["tags"].contains("component")) out.insert(metric["tags"]["component"]);
  }
  return out;
}

// Component-ID values are the caller's choice: they reach log lines and metric tags cut to a
// bounded length, and only so many distinct ones get tags of their own.
TEST_F(ProxyRelayTest, ComponentValuesAreBounded) {
  auto handler = Handler();
  testing_support::LogCapture logs;
  const std::string longTail(300, 'c');
  for (int i = 0; i < 70; ++i) {
    auto client = kj::newHttpClient(*handler);
    kj::HttpHeaders h(*table_);
    h.add(kj::str("Component-ID"), kj::str(i, longTail.c_str()));
    // Refused before anything is sent: no upstream needed.
    auto req = client->request(kj::HttpMethod::GET, "http://elsewhere.example.test/x", h);
    auto resp = req.response.wait(io_->waitScope);
    EXPECT_EQ(resp.statusCode, 400u);
    resp.body->readAllText().wait(io_->waitScope);
  }
  const std::set<std::string> components = ComponentTags(registry_->buildPayload(0));
  EXPECT_EQ(components.size(), 65u);  // 64 of their own, the rest as one
  EXPECT_EQ(components.count("other"), 1u);
  for (const std::string& c : components) EXPECT_LE(c.size(), 128u) << c;
  EXPECT_GE(logs.Count("[Request Failure]"), 70);
  for (const std::string& m : logs.Messages()) {
    EXPECT_EQ(m.find(longTail.substr(0, 129)), std::string::npos) << m;
  }
}

// Requests share connections: each goes out as its own, with nothing of the one before (method,
// body, headers). Only GET and HEAD go without framing when they have no body; the HTTP client
// frames a bodiless DELETE with "Content-Length: 0".
TEST_F(ProxyRelayTest, EachRequestGoesOutAsItsOwn) {
  struct Case {
    kj::HttpMethod method;
    const char* body;
    const char* header;
    const char* line;
    bool framed;
  };
  const Case cases[] = {
      {kj::HttpMethod::POST, "{}", "X-First", "POST /b/k HTTP/1.1\r\n", true},
      {kj::HttpMethod::GET, nullptr, nullptr, "GET /b/k HTTP/1.1\r\n", false},
      {kj::HttpMethod::HEAD, nullptr, nullptr, "HEAD /b/k HTTP/1.1\r\n", false},
      {kj::HttpMethod::PUT, "{}", nullptr, "PUT /b/k HTTP/1.1\r\n", true},
      {kj::HttpMethod::DELETE, nullptr, nullptr, "DELETE /b/k HTTP/1.1\r\n", true},
  };
  auto handler = Handler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    upstream_->heads.clear();
    upstream_->answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    auto serve = upstream_->ServeOne().eagerlyEvaluate(nullptr);
    auto client = kj::newHttpClient(*handler);
    kj::HttpHeaders h(*table_);
    h.add("Component-ID", "test_component");
    if (c.header != nullptr) h.add(c.header, "1");
    kj::Maybe<uint64_t> length = nullptr;
    if (c.body != nullptr) length = uint64_t(2);
    auto req = client->request(c.method, "http://us1.storage.orvane.example/b/k", h, length);
    auto write = c.body != nullptr ? req.body->write(c.body, 2) : kj::Promise<void>(kj::READY_NOW);
    write = write.attach(kj::mv(req.body)).eagerlyEvaluate(nullptr);
    auto resp = req.response.wait(io_->waitScope);
    EXPECT_EQ(resp.statusCode, 200u);
    resp.body->readAllText().wait(io_->waitScope);
    ASSERT_EQ(upstream_->heads.size(), 1u);
    const std::string& sent = upstream_->heads[0];
    EXPECT_EQ(sent.rfind(c.line, 0), 0u) << sent;
    EXPECT_EQ(sent.find("Content-Length") != std::string::npos, c.framed) << sent;
    EXPECT_EQ(sent.find("X-First") != std::string::npos, c.header != nullptr) << sent;
  }
}

// A request sent on a kept connection that the platform closed at that moment goes again on a
// new one; the caller sees only the answer.
TEST_F(ProxyRelayTest, KeptConnectionClosedUnderARequestIsDialledAgain) {
  upstream_->answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  auto serve = upstream_->ServeOneThenDropTheNext()
                   .then([this]() { return upstream_->ServeOne(); })
                   .eagerlyEvaluate(nullptr);
  auto handler = Handler();
  auto client = kj::newHttpClient(*handler);
  for (int i = 0; i < 2; ++i) {
    kj::HttpHeaders h(*table_);
    auto req = client->request(kj::HttpMethod::GET, "http://us1.storage.orvane.example/b/k", h);
    auto resp = req.response.wait(io_->waitScope);
    EXPECT_EQ(resp.statusCode, 200u) << i;
    EXPECT_EQ(resp.body->readAllText().wait(io_->waitScope), "ok");
  }
  serve.wait(io_->waitScope);
  EXPECT_EQ(upstream_->heads.size(), 3u);  // the second request twice, on two connections
}

// Interim answers (1xx) are not the platform's answer: the HTTP client here cannot take them,
// so the request fails instead of passing an interim head, with the real answer as its body, to
// the caller.
TEST_F(ProxyRelayTest, InterimAnswerIsNotRelayedAsTheAnswer) {
  const char* interims[] = {
      "HTTP/1.1 100 Continue\r\n\r\n",
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n",
  };
  auto handler = Handler();
  for (const char* interim : interims) {
    SCOPED_TRACE(interim);
    upstream_->answer = std::string(interim) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    auto serve = upstream_->ServeOne().eagerlyEvaluate(nullptr);
    testing_support::LogCapture logs;
    auto client = kj::newHttpClient(*handler);
    kj::HttpHeaders h(*table_);
    auto req = client->request(kj::HttpMethod::GET, "http://us1.storage.orvane.example/b/k", h);
    auto resp = req.response.wait(io_->waitScope);
    EXPECT_EQ(resp.statusCode, 500u);
    auto body = std::string(resp.body->readAllText().wait(io_->waitScope).cStr());
    EXPECT_EQ(body.find("HTTP/1.1"), std::string::npos) << body;
    EXPECT_TRUE(logs.Contains("interim")) << Joined(logs);
  }
}

// A body of unknown length goes out chunked, framed once, whatever the method: the HTTP client
// sends a GET bodiless unless told it has one.
TEST_F(ProxyRelayTest, ChunkedBodyIsSentWhateverTheMethod) {
  auto handler = Handler();
  for (kj::HttpMethod method : {kj::HttpMethod::GET, kj::HttpMethod::PUT}) {
    SCOPED_TRACE(kj::str(method).cStr());
    upstream_->heads.clear();
    upstream_->answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    auto serve = upstream_->ServeOne().eagerlyEvaluate(nullptr);
    auto client = kj::newHttpClient(*handler);
    kj::HttpHeaders h(*table_);
    h.add("Transfer-Encoding", "chunked");  // the in-process client's sign for a body to come
    auto req = client->request(method, "http://us1.storage.orvane.example/b/k", h);
    auto write = req.body->write("query", 5).attach(kj::mv(req.body)).eagerlyEvaluate(nullptr);
    auto resp = req.response.wait(io_->waitScope);
    EXPECT_EQ(resp.statusCode, 200u);
    resp.body->readAllText().wait(io_->waitScope);
    ASSERT_EQ(upstream_->heads.size(), 1u);
    const std::string& sent = upstream_->heads[0];
    auto framing = sent.find("Transfer-Encoding: chunked\r\n");
    ASSERT_NE(framing, std::string::npos) << sent;
    EXPECT_EQ(sent.find("Transfer-Encoding", framing + 1), std::string::npos) << sent;
  }
}

}  // namespace
}  // namespace hollis::proxy
