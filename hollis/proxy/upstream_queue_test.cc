// The exchange against plain-HTTP listeners on loopback: a transfer that waited in the
// transport's queue for a connection past its own deadline (its timeout says nothing about the
// route), and which connections it gives back for the next request.
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/vector.h>

#include <memory>
#include <vector>

#include "hollis/ingress/server.h"
#include "hollis/ingress/transport.h"
#include "hollis/proxy/upstream_exchange.h"

namespace hollis::proxy {
namespace {

class UpstreamQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = ingress::NewServer("https://us1.api.orvane.example:443", "orvane.example");
    ASSERT_TRUE(server.ok());
    auto handle = std::make_shared<const ingress::ServerInfo>(ingress::ServerInfo{*server});
    auto tls = ingress::NewTlsClient({});
    ASSERT_TRUE(tls.ok());
    tls_ = std::move(*tls);
    transport_ = std::make_shared<ingress::Transport>(
        handle, std::nullopt,
        ingress::TransportContext{io_->provider->getNetwork(), io_->provider->getTimer(), *tls_,
                                  *table_});
  }

  // A GET of /x sent in plain HTTP to the listener on `port`.
  std::unique_ptr<UpstreamExchange> Exchange(uint port, long timeoutSeconds) {
    UpstreamRequest r;
    r.method = "GET";
    r.target = {.host = "us1.api.orvane.example",
                .port = 443,
                .tls = false,
                .connectTo = "127.0.0.1:" + std::to_string(port)};
    r.hostHeader = "us1.api.orvane.example";
    r.requestTarget = "/x";
    return std::make_unique<UpstreamExchange>(transport_, std::move(r), timeoutSeconds);
  }

  // Held by pointer: a fixture's members must not throw from their destructors.
  std::unique_ptr<kj::AsyncIoContext> io_ =
      std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo());
  std::unique_ptr<kj::HttpHeaderTable> table_ = std::make_unique<kj::HttpHeaderTable>();
  std::unique_ptr<ingress::TlsClient> tls_;
  std::shared_ptr<ingress::Transport> transport_;
};

TEST_F(UpstreamQueueTest, TimeoutInTheQueueIsNotTheRoutes) {
  // Connections complete in the listen backlog; nothing ever answers.
  auto silent =
      io_->provider->getNetwork().parseAddress("127.0.0.1", 0).wait(io_->waitScope)->listen();
  // The host's two connections are taken by transfers with the longer deadline; the third
  // waits for one of them beyond its own.
  std::vector<std::unique_ptr<UpstreamExchange>> exchanges;
  exchanges.push_back(Exchange(silent->getPort(), 2));
  exchanges.push_back(Exchange(silent->getPort(), 2));
  exchanges.push_back(Exchange(silent->getPort(), 1));
  kj::Vector<kj::Promise<HeadResult>> heads;
  for (auto& e : exchanges) heads.add(e->Start());
  auto all = kj::joinPromises(heads.releaseAsArray());
  auto results =
      io_->provider->getTimer().timeoutAfter(10 * kj::SECONDS, kj::mv(all)).wait(io_->waitScope);
  ASSERT_EQ(results.size(), 3u);
  for (const HeadResult& r : results) EXPECT_FALSE(r.head.has_value());
  // Those that had a connection and no answer in time: the route's fault.
  EXPECT_TRUE(results[0].routeFailure) << results[0].error->message();
  EXPECT_TRUE(results[1].routeFailure) << results[1].error->message();
  // The one that never had a connection of its own before its deadline: not.
  EXPECT_FALSE(results[2].routeFailure) << results[2].error->message();
}

// An answer whose body ends with the platform's side of the connection: the connection is done
// even when the platform keeps reading, and must not carry another request.
TEST_F(UpstreamQueueTest, AnswerEndedByTheConnectionsCloseIsNotKept) {
  auto listener =
      io_->provider->getNetwork().parseAddress("127.0.0.1", 0).wait(io_->waitScope)->listen();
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
  auto exchange = Exchange(listener->getPort(), 5);
  HeadResult head = exchange->Start().wait(io_->waitScope);
  ASSERT_TRUE(head.head.has_value()) << head.error->message();
  auto pipe = kj::newOneWayPipe();
  auto read = pipe.in->readAllText();
  auto pumped = exchange->PumpBody(*pipe.out).wait(io_->waitScope);
  EXPECT_FALSE(pumped.has_value()) << pumped->message();
  pipe.out = nullptr;
  EXPECT_EQ(read.wait(io_->waitScope), "ok");
  EXPECT_EQ(transport_->pool().IdleConnections(), 0u);
}

}  // namespace
}  // namespace hollis::proxy
