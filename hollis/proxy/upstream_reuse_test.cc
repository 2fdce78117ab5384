// Which connections an exchange gives back to its transport for the next request.
#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <memory>
#include <string>

#include "hollis/ingress/server.h"
#include "hollis/ingress/transport.h"
#include "hollis/proxy/upstream_exchange.h"

namespace hollis::proxy {
namespace {

// An answer whose body ends with the platform's side of the connection: the connection is done
// even when the platform keeps reading, and must not carry another request.
TEST(UpstreamReuseTest, AnswerEndedByTheConnectionsCloseIsNotKept) {
  auto io = kj::setupAsyncIo();
  auto listener =
      io.provider->getNetwork().parseAddress("127.0.0.1", 0).wait(io.waitScope)->listen();
  // Answers once, then stops writing but keeps the connection open.
  kj::Own<kj::AsyncIoStream> platformSide;
  auto serve = listener->accept()
                   .then([&](kj::Own<kj::AsyncIoStream> conn) {
                     platformSide = kj::mv(conn);
                     static const char kAnswer[] = "HTTP/1.1 200 OK\r\n\r\nok";
                     return platformSide->write(kAnswer, sizeof kAnswer - 1);
                   })
                   .then([&]() { platformSide->shutdownWrite(); })
                   .eagerlyEvaluate(nullptr);
  auto server = ingress::NewServer("https://us1.api.orvane.example:443", "orvane.example");
  ASSERT_TRUE(server.ok());
  auto handle = std::make_shared<const ingress::ServerInfo>(ingress::ServerInfo{*server});
  auto tls = ingress::NewTlsClient({});
  ASSERT_TRUE(tls.ok());
  kj::HttpHeaderTable table;
  auto transport = std::make_shared<ingress::Transport>(
      handle, std::nullopt,
      ingress::TransportContext{io.provider->getNetwork(), io.provider->getTimer(), **tls, table});
  UpstreamRequest r;
  r.method = "GET";
  r.target = {.host = "us1.api.orvane.example",
              .port = 443,
              .tls = false,
              .connectTo = "127.0.0.1:" + std::to_string(listener->getPort())};
  r.hostHeader = "us1.api.orvane.example";
  r.requestTarget = "/x";
  UpstreamExchange exchange(transport, std::move(r), 5);
  HeadResult head = exchange.Start().wait(io.waitScope);
  ASSERT_TRUE(head.head.has_value()) << head.error->message();
  auto pipe = kj::newOneWayPipe();
  auto read = pipe.in->readAllText();
  auto pumped = exchange.PumpBody(*pipe.out).wait(io.waitScope);
  EXPECT_FALSE(pumped.has_value()) << pumped->message();
  pipe.out = nullptr;
  EXPECT_EQ(read.wait(io.waitScope), "ok");
  EXPECT_EQ(transport->pool().IdleConnections(), 0u);
}

}  // namespace
}  // namespace hollis::proxy
