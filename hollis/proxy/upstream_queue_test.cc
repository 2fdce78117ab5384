// A transfer that waited in the transport's queue for a connection past its own deadline: its
// timeout says nothing about the route.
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

TEST(UpstreamQueueTest, TimeoutInTheQueueIsNotTheRoutes) {
  auto io = kj::setupAsyncIo();
  // Connections complete in the listen backlog; nothing ever answers.
  auto silent = io.provider->getNetwork().parseAddress("127.0.0.1", 0).wait(io.waitScope)->listen();
  auto server = ingress::NewServer("https://us1.api.orvane.example:443", "orvane.example");
  ASSERT_TRUE(server.ok());
  auto handle = std::make_shared<const ingress::ServerInfo>(ingress::ServerInfo{*server});
  auto tls = ingress::NewTlsClient({});
  ASSERT_TRUE(tls.ok());
  kj::HttpHeaderTable table;
  auto transport = std::make_shared<ingress::Transport>(
      handle, std::nullopt,
      ingress::TransportContext{io.provider->getNetwork(), io.provider->getTimer(), **tls, table});
  auto exchange = [&](long timeoutSeconds) {
    UpstreamRequest r;
    r.method = "GET";
    r.target = {.host = "us1.api.orvane.example",
                .port = 443,
                .tls = false,
                .connectTo = "127.0.0.1:" + std::to_string(silent->getPort())};
    r.hostHeader = "us1.api.orvane.example";
    r.requestTarget = "/x";
    return std::make_unique<UpstreamExchange>(transport, std::move(r), timeoutSeconds);
  };
  // The host's two connections are taken by transfers with the longer deadline; the third
  // waits for one of them beyond its own.
  std::vector<std::unique_ptr<UpstreamExchange>> exchanges;
  exchanges.push_back(exchange(2));
  exchanges.push_back(exchange(2));
  exchanges.push_back(exchange(1));
  kj::Vector<kj::Promise<HeadResult>> heads;
  for (auto& e : exchanges) heads.add(e->Start());
  auto all = kj::joinPromises(heads.releaseAsArray());
  auto results =
      io.provider->getTimer().timeoutAfter(10 * kj::SECONDS, kj::mv(all)).wait(io.waitScope);
  ASSERT_EQ(results.size(), 3u);
  for (const HeadResult& r : results) EXPECT_FALSE(r.head.has_value());
  // Those that had a connection and no answer in time: the route's fault.
  EXPECT_TRUE(results[0].routeFailure) << results[0].error->message();
  EXPECT_TRUE(results[1].routeFailure) << results[1].error->message();
  // The one that never had a connection of its own before its deadline: not.
  EXPECT_FALSE(results[2].routeFailure) << results[2].error->message();
}

}  // namespace
}  // namespace hollis::proxy
