// Writes the seed corpus of the rpc_messages fuzz target: for each scenario, the bytes a real
// Cap'n Proto client sends on one connection to the RPC socket (calls pipelined on the bootstrap
// capability, answers never awaited). Run: fuzz_rpc_seed_writer fuzz/corpus/rpc_messages

#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/rpc/api.capnp.h"

namespace {

using common::rpc::Hollis;

// The id the hub hands the broker when its randomness gives 0, as in the fuzz target.
constexpr int32_t kBrokerSession = 21000000;

class SilentCallbacks final : public common::rpc::ComponentCallbacks::Server {};

kj::ArrayPtr<const kj::byte> Bytes(const char* text) { return kj::StringPtr(text).asBytes(); }

using Calls = std::function<void(Hollis::Client&, kj::Vector<kj::Promise<void>>&)>;

std::string Record(kj::AsyncIoContext& io, const Calls& calls) {
  auto pipe = kj::newTwoWayPipe();
  auto reading = pipe.ends[1]->readAllBytes();
  {
    capnp::TwoPartyVatNetwork network(*pipe.ends[0], capnp::rpc::twoparty::Side::CLIENT);
    auto rpc = capnp::makeRpcClient(network);
    capnp::MallocMessageBuilder vat;
    auto server = vat.initRoot<capnp::rpc::twoparty::VatId>();
    server.setSide(capnp::rpc::twoparty::Side::SERVER);
    auto hollis = rpc.bootstrap(server).castAs<Hollis>();
    kj::Vector<kj::Promise<void>> pending;
    calls(hollis, pending);
    for (int i = 0; i < 100; ++i) io.waitScope.poll();
  }
  pipe.ends[0] = nullptr;
  auto bytes = reading.wait(io.waitScope);
  return std::string(bytes.asChars().begin(), bytes.size());
}

template <typename Request>
void Send(Request& request, kj::Vector<kj::Promise<void>>& pending) {
  pending.add(request.send().ignoreResult().catch_([](kj::Exception&&) {}));
}

void Register(Hollis::Client& hollis, kj::Vector<kj::Promise<void>>& pending, const char* name,
              const char* initContext) {
  auto r = hollis.registerRequest();
  r.setComponentName(name);
  r.setCallbacks(kj::heap<SilentCallbacks>());
  r.setInitContext(Bytes(initContext));
  Send(r, pending);
}

void EveryCall(Hollis::Client& hollis, kj::Vector<kj::Promise<void>>& pending) {
  Register(hollis, pending, "brantle", R"({"CommandTypes":["query","run-script"]})");
  {
    auto r = hollis.uploadEventRequest();
    r.setSessionId(kBrokerSession);
    r.setEventType("telemetry");
    r.setData(Bytes(R"({"a":1})"));
    Send(r, pending);
  }
  {
    auto r = hollis.beaconRequest();
    r.setSessionId(kBrokerSession);
    r.setBeaconType("short");
    r.setData(Bytes("{}"));
    Send(r, pending);
  }
  {
    auto r = hollis.notifyConfigRequest();
    r.setSessionId(kBrokerSession);
    r.setTargetComponent("Ostrel");
    r.setConfigData(Bytes(R"({"level":2})"));
    r.setConfigChecksum(Bytes("abc"));
    r.setConfigRequestContext(Bytes("ctx"));
    Send(r, pending);
  }
  {
    auto r = hollis.reportMetricRequest();
    r.setSessionId(kBrokerSession);
    r.setName("commands");
    r.setValue(3);
    r.setKind("counter");
    r.setLabel("total");
    r.setTags(Bytes(R"({"k":"v"})"));
    Send(r, pending);
  }
  {
    auto r = hollis.reportMetricsRequest();
    r.setSessionId(kBrokerSession);
    r.setData(Bytes(R"({"metrics":[]})"));
    Send(r, pending);
  }
  {
    auto r = hollis.getEnvRequest();
    r.setSessionId(kBrokerSession);
    Send(r, pending);
  }
  {
    auto r = hollis.notifyCommandRequest();
    r.setSessionId(kBrokerSession);
    auto c = r.initCommand();
    c.setCmdType("query");
    c.setInvocationType("osquery");
    c.setCmdData(Bytes(R"(["select 1"])"));
    c.setParameters("{}");
    c.setDestination("brantle");
    c.setMetadata("m");
    c.setInvocationID("inv-1");
    Send(r, pending);
  }
  {
    auto r = hollis.updateCommandStatusRequest();
    r.setSessionId(kBrokerSession);
    r.setCommandStatus(common::rpc::CommandStatus::COMMAND_C_O_M_P_L_E_T_E_D);
    r.setCommandMessage("done");
    r.setInvocationId("inv-1");
    Send(r, pending);
  }
  {
    auto r = hollis.unregisterRequest();
    r.setSessionId(kBrokerSession);
    Send(r, pending);
  }
}

void HttpRequest(Hollis::Client& hollis, kj::Vector<kj::Promise<void>>& pending) {
  Register(hollis, pending, "brantle", "");
  auto r = hollis.httpRequestRequest();
  r.setSessionId(kBrokerSession);
  r.setRequestType("api");
  r.setVerb(common::rpc::HttpVerb::POST);
  r.setSuffix("/api/v1/commands?x=1");
  r.setRequestHeaders(Bytes(R"({"Content-Type":["application/json"],"X-Trace":["1"]})"));
  r.setRequestBody(Bytes(R"({"body":true})"));
  Send(r, pending);
}

struct Scenario {
  const char* name;
  Calls calls;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  auto io = kj::setupAsyncIo();
  const std::vector<Scenario> scenarios = {
      {"every_call", EveryCall},
      {"http_request", HttpRequest},
      {"restore_session",
       [](Hollis::Client& h, kj::Vector<kj::Promise<void>>& p) {
         Register(h, p, "Ostrel", R"({"RestoreSessionID":31234567,"CommandTypes":["scan"]})");
       }},
      {"unknown_component",
       [](Hollis::Client& h, kj::Vector<kj::Promise<void>>& p) { Register(h, p, "nobody", ""); }},
      {"bad_init_context",
       [](Hollis::Client& h, kj::Vector<kj::Promise<void>>& p) {
         Register(h, p, "brantle", R"({"RestoreSessionID":"x","CommandTypes":[1]})");
       }},
  };
  for (const auto& scenario : scenarios) {
    std::string path = std::string(argv[1]) + "/" + scenario.name;
    std::ofstream out(path, std::ios::binary);
    out << Record(io, scenario.calls);
    if (!out) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
