#include "brantle/platformclient/curl_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "brantle/platformclient/communication_data.h"
#include "common/util/hex.h"
#include "testing/loopback_http_server.h"
#include "testing/scoped_env.h"

namespace brantle::platformclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testing_support::LoopbackServer;
using testing_support::ScopedEnv;

std::string Answer(int code, std::string_view reason, std::string_view body,
                   std::string_view extra = "") {
  return testing_support::HttpAnswer(code, reason, body, extra);
}

CurlTransportConfig Config(std::optional<ProxySettings> proxy = std::nullopt) {
  CurlTransportConfig c;
  c.options.proxy = std::move(proxy);
  c.totalTimeout = std::chrono::seconds(60);
  return c;
}

TEST(CurlTransportTest, SendsTheRequestAsGivenAndReadsTheAnswer) {
  // The environment's proxy settings are never used.
  ScopedEnv proxyEnv("http_proxy", "http://127.0.0.1:9");
  LoopbackServer server([](const std::string&, const std::string&) {
    return Answer(201, "Created", "done", "X-Reply: a\r\n");
  });
  CurlTransport transport(Config());
  HttpRequest req;
  req.method = "PUT";
  req.url = server.url("/webapi/v1/storage/x?q=1");
  req.header.Set("Client-Id", "cid");
  req.header.Set("Authorization", "");
  req.body = std::string("bin\0ary", 7);
  std::stop_source stop;
  auto resp = transport.Send(req, stop.get_token());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->statusCode, 201);
  EXPECT_EQ(resp->status, "201 Created");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->body, "done");
  EXPECT_EQ(resp->header.Get("X-Reply"), "a");

  ASSERT_EQ(server.heads().size(), 1u);
  std::string head = server.heads()[0];
  EXPECT_THAT(head, StartsWith("PUT /webapi/v1/storage/x?q=1 HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nClient-Id: cid\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nAuthorization:"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Length: 7\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Accept:")));
  EXPECT_THAT(head, Not(HasSubstr("Expect:")));
  EXPECT_THAT(head, Not(HasSubstr("Content-Type:")));
  EXPECT_EQ(server.bodies()[0], std::string("bin\0ary", 7));
}

TEST(CurlTransportTest, HeaderWithALineBreakIsNotSent) {
  LoopbackServer server(
      [](const std::string&, const std::string&) { return Answer(200, "OK", ""); });
  CurlTransport transport(Config());
  HttpRequest req{"PUT", server.url("/x"), {}, "body"};
  req.header.Set("Event-Subtype", "inv\r\nX-Injected: 1");
  std::stop_source stop;
  auto resp = transport.Send(req, stop.get_token());
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().message(),
              HasSubstr(R"(net/http: invalid header field value for "Event-Subtype")"));
  EXPECT_EQ(server.connections(), 0);
}

TEST(CurlTransportTest, AnswerLargerThanTheCapFailsTheRequestUnlessItIsDropped) {
  struct Case {
    std::size_t bodySize;
    bool chunked;
    bool discard;
    bool ok;
  } cases[] = {{1000, false, false, true}, {1001, false, false, false}, {1000, true, false, true},
               {5000, true, false, false}, {5000, true, true, true},    {5000, false, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.bodySize << (c.chunked ? " chunked" : "") << (c.discard ? " dropped" : ""));
    LoopbackServer server([&c](const std::string&, const std::string&) {
      std::string body(c.bodySize, ' ');
      if (!c.chunked) return Answer(200, "OK", body);
      std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < body.size(); at += 300) {
        std::size_t n = std::min<std::size_t>(300, body.size() - at);
        out += fmt::format("{:x}\r\n{}\r\n", n, body.substr(at, n));
      }
      return out + "0\r\n\r\n";
    });
    CurlTransportConfig config = Config();
    config.maxResponseBytes = 1000;
    CurlTransport transport(config);
    std::stop_source stop;
    HttpRequest request{"PUT", server.url("/status"), {}, "{}"};
    request.discardBody = c.discard;
    auto resp = transport.Send(request, stop.get_token());
    if (c.ok) {
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(resp->body.size(), c.discard ? 0 : c.bodySize);
      EXPECT_EQ(resp->statusCode, 200);
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().message(),
                "Put \"" + server.url("/status") + "\": response body larger than 1000 bytes");
    }
  }
}

TEST(CurlTransportTest, GetAndEmptyPut) {
  LoopbackServer server(
      [](const std::string&, const std::string&) { return Answer(204, "No Content", ""); });
  CurlTransport transport(Config());
  std::stop_source stop;
  HttpRequest get{"GET", server.url("/a"), {}, ""};
  HttpRequest put{"PUT", server.url("/b"), {}, ""};
  put.header.Set("Content-Type", "application/json");
  ASSERT_TRUE(transport.Send(get, stop.get_token()).ok());
  auto resp = transport.Send(put, stop.get_token());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->statusCode, 204);
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_THAT(heads[0], StartsWith("GET /a HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], Not(HasSubstr("Content-Length")));
  EXPECT_THAT(heads[1], StartsWith("PUT /b HTTP/1.1\r\n"));
  EXPECT_THAT(heads[1], HasSubstr("\r\nContent-Length: 0\r\n"));
  EXPECT_THAT(heads[1], HasSubstr("\r\nContent-Type: application/json\r\n"));
  // Both went over one kept-alive connection.
  EXPECT_EQ(server.connections(), 1);
}

TEST(CurlTransportTest, StopRequestedMidRequestAbortsIt) {
  std::promise<void> arrived;
  LoopbackServer server([&](const std::string&, const std::string&) {
    arrived.set_value();
    return std::string(LoopbackServer::kHang);
  });
  CurlTransport transport(Config());
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return transport.Send({"GET", server.url("/v1/forward/x?waitTimeSeconds=600"), {}, ""},
                          stop.get_token());
  });
  arrived.get_future().wait();
  stop.request_stop();
  auto resp = pending.get();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(),
            "Get \"" + server.url("/v1/forward/x?waitTimeSeconds=600") + "\": context canceled");
  server.WaitClosed(1);  // the aborted connection is not kept
}

TEST(CurlTransportTest, StoppedBeforeSending) {
  LoopbackServer server(
      [](const std::string&, const std::string&) { return Answer(200, "OK", ""); });
  CurlTransport transport(Config());
  std::stop_source stop;
  stop.request_stop();
  auto resp = transport.Send({"GET", server.url(), {}, ""}, stop.get_token());
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().message(), HasSubstr("context canceled"));
  EXPECT_EQ(server.connections(), 0);
}

TEST(CurlTransportTest, TotalTimeLimit) {
  LoopbackServer server(
      [](const std::string&, const std::string&) { return std::string(LoopbackServer::kHang); });
  CurlTransportConfig config = Config();
  config.totalTimeout = std::chrono::milliseconds(200);
  CurlTransport transport(config);
  std::stop_source stop;
  auto resp = transport.Send({"GET", server.url(), {}, ""}, stop.get_token());
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().message(), HasSubstr("timed out"));
}

TEST(CurlTransportTest, IdleConnectionsAreClosed) {
  LoopbackServer server(
      [](const std::string&, const std::string&) { return Answer(200, "OK", "x"); });
  CurlTransportConfig config = Config();
  config.idleTimeout = std::chrono::milliseconds(50);
  CurlTransport transport(config);
  std::stop_source stop;
  ASSERT_TRUE(transport.Send({"GET", server.url(), {}, ""}, stop.get_token()).ok());
  server.WaitClosed(1);  // closed by the transport, without any further request
  EXPECT_EQ(transport.IdleSlots(), 0u);
  // A new request opens a new connection.
  ASSERT_TRUE(transport.Send({"GET", server.url(), {}, ""}, stop.get_token()).ok());
  EXPECT_EQ(server.connections(), 2);
}

TEST(CurlTransportTest, PlainRequestThroughProxyCarriesBasicAuth) {
  LoopbackServer proxy(
      [](const std::string&, const std::string&) { return Answer(200, "OK", "via proxy"); });
  auto settings = ParseProxyURL("http://bob:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(settings.ok());
  ScopedEnv noProxy("no_proxy", "*");  // ignored as well
  CurlTransport transport(Config(*settings));
  std::stop_source stop;
  auto resp = transport.Send({"GET", "http://platform.invalid/v1/x", {}, ""}, stop.get_token());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "via proxy");
  std::string head = proxy.heads().at(0);
  EXPECT_THAT(head, StartsWith("GET http://platform.invalid/v1/x HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nProxy-Authorization: Basic " + std::string("Ym9iOnBAc3M=") +
                              "\r\n"));  // bob:p@ss
}

TEST(CurlTransportTest, HttpsGoesThroughAConnectTunnel) {
  LoopbackServer proxy(
      [](const std::string&, const std::string&) { return Answer(403, "Forbidden", ""); });
  auto settings = ParseProxyURL("http://u:pw@127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(settings.ok());
  CurlTransport transport(Config(*settings));
  std::stop_source stop;
  auto resp =
      transport.Send({"PUT", "https://us1.api.platform.invalid/webapi/v1/beacon/pelorin", {}, "{}"},
                     stop.get_token());
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().message(), StartsWith("Put \"https://us1.api.platform.invalid"));
  std::string head = proxy.heads().at(0);
  EXPECT_THAT(head, StartsWith("CONNECT us1.api.platform.invalid:443 HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nProxy-Authorization: Basic dTpwdw==\r\n"));  // u:pw
}

TEST(CurlTransportTest, ConnectionRefused) {
  int port;
  {
    LoopbackServer gone([](const std::string&, const std::string&) { return std::string(); });
    port = gone.port();
  }
  CurlTransport transport(Config());
  std::stop_source stop;
  auto resp = transport.Send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""},
                             stop.get_token());
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().message(), StartsWith("Get \"http://127.0.0.1:"));
}

}  // namespace
}  // namespace brantle::platformclient
