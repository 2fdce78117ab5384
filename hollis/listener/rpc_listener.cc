#include "hollis/listener/rpc_listener.h"

#include <capnp/rpc-twoparty.h>

#include "common/log/logger.h"
#include "hollis/server/hollis_rpc.h"

namespace hollis::listener {
namespace {

// Members are destroyed in reverse order: the RPC system before the network before the stream.
struct Connection {
  Connection(kj::Own<kj::AsyncIoStream> s, server::HollisServer& server)
      : stream(kj::mv(s)),
        network(*stream, capnp::rpc::twoparty::Side::SERVER),
        rpc(capnp::makeRpcServer(
            network, capnp::Capability::Client(kj::heap<server::HollisRpc>(server, state)))) {
    // Calls not yet answered hold their messages: past this many words of them the connection
    // reads no further, so a flooding peer is held back at its own socket.
    rpc.setFlowLimit(kFlowLimitWords);
  }
  ~Connection() { state->open = false; }

  std::shared_ptr<server::RpcConnectionState> state =
      std::make_shared<server::RpcConnectionState>();
  kj::Own<kj::AsyncIoStream> stream;
  capnp::TwoPartyVatNetwork network;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
};

}  // namespace

RpcListener::RpcListener(kj::ConnectionReceiver& listener, std::string address,
                         server::HollisServer& server)
    : listener_(listener), address_(std::move(address)), server_(server), connections_(*this) {}

kj::Promise<common::Status> RpcListener::Serve() {
  common::log::Logf("Serving capnproto RPC on listener address: {}", address_);
  return acceptLoop();
}

kj::Promise<common::Status> RpcListener::acceptLoop() {
  return listener_.accept().then(
      [this](kj::Own<kj::AsyncIoStream> stream) -> kj::Promise<common::Status> {
        connections_.add(handleConnection(kj::mv(stream)));
        return acceptLoop();
      },
      [](kj::Exception&& e) -> kj::Promise<common::Status> {
        std::string text = e.getDescription().cStr();
        common::log::Log(text);
        return common::Status(common::Error(text));
      });
}

kj::Promise<void> RpcListener::handleConnection(kj::Own<kj::AsyncIoStream> stream) {
  auto connection = kj::heap<Connection>(kj::mv(stream), server_);
  // Sessions registered over the connection stay registered when it closes.
  auto closed = connection->network.onDisconnect();
  auto& state = *connection->state;
  return closed
      .then([&state]() {
        state.open = false;
        common::log::Log("Connection has been closed");
      })
      .attach(kj::mv(connection));
}

void RpcListener::taskFailed(kj::Exception&& exception) {
  common::log::Log(exception.getDescription().cStr());
}

}  // namespace hollis::listener
