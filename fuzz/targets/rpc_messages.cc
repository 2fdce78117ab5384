// Cap'n Proto messages on the communicator's RPC socket: the input is the byte stream a client
// sends on one connection, read by the real RPC system with the real Hollis capability (the hub
// with its sessions) behind it. The proxy answers every request with 204; callbacks into the
// client are never answered and end with the connection. Seeds come from
// fuzz/support/rpc_seed_writer.cc.

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <cstdlib>

#include "fuzz/support/client_exchange.h"
#include "fuzz/support/fuzz_support.h"
#include "hollis/server/hollis_rpc.h"
#include "hollis/server/hollis_server.h"
#include "hollis/testing/in_process_hollis.h"

namespace {

struct World {
  World() {
    hollis::server::HollisServer::Options options;
    // Session ids repeat from run to run, so the seeds can name them.
    options.random = [](int32_t) { return 0; };
    options.timer = &io.provider->getTimer();
    options.callbackDeadline = std::chrono::seconds(2);
    server = std::make_unique<hollis::server::HollisServer>("https://us1.api.orvane.example", proxy,
                                                            metrics, options);
    auto own = server->GenerateSessionId("hollis");
    if (!own) std::abort();
    server->EnterSession("hollis", *own);
  }

  kj::AsyncIoContext io = kj::setupAsyncIo();
  hollis::testing::NoContentProxyHandler proxy;
  hollis::testing::FakeMetricsServer metrics;
  std::unique_ptr<hollis::server::HollisServer> server;
};

// One connection, as the RPC listener serves it; members end in reverse order.
struct Connection {
  Connection(kj::Own<kj::AsyncIoStream> s, hollis::server::HollisServer& server)
      : stream(kj::mv(s)),
        network(*stream, capnp::rpc::twoparty::Side::SERVER),
        rpc(capnp::makeRpcServer(
            network, capnp::Capability::Client(kj::heap<hollis::server::HollisRpc>(server)))) {}

  kj::Own<kj::AsyncIoStream> stream;
  capnp::TwoPartyVatNetwork network;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

World* world = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  world = new World();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = kj::arrayPtr(data, size);
  auto pipe = world->io.provider->newTwoWayPipe();
  auto& client = *pipe.ends[1];
  auto connection = kj::heap<Connection>(kj::mv(pipe.ends[0]), *world->server);
  // Once its client has gone, the RPC system ends the connection and closes its side.
  fuzz::PlayClient(client, bytes, world->io.provider->getTimer(), world->io.waitScope);
  return 0;
}
