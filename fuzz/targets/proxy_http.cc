// HTTP requests on the communicator's proxy socket, through the real HTTP server and platform
// proxy handler; the platform is a loopback stand-in that answers every connection with the
// input's second part (raw HTTP answer bytes). The input's parts: the request bytes, the answer.

#include <kj/async-io.h>
#include <kj/compat/http.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/layout/hollis_path_config.h"
#include "fuzz/support/client_exchange.h"
#include "fuzz/support/fuzz_support.h"
#include "hollis/proxy/proxy_handler.h"
#include "hollis/registry/registry.h"
#include "testing/test_credentials.h"

namespace {

// Sent when the input's answer part is empty, so an input holding only a request still gets a
// complete answer with a two-byte body.
constexpr std::string_view kDefaultAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Answers each connection with `answer` once it has the request head, then ends its side.
class FakePlatform {
 public:
  // Binds port 0 on loopback, so the system picks a free port. serving_ is declared after
  // listener_ and connections_, so both exist when acceptLoop first runs; an accept failure ends
  // serving quietly.
  explicit FakePlatform(kj::Network& network, kj::WaitScope& ws)
      : listener_(network.parseAddress("127.0.0.1", 0).wait(ws)->listen()),
        serving_(acceptLoop().eagerlyEvaluate([](kj::Exception&&) {})) {}

  unsigned port() { return listener_->getPort(); }
  // Read only once a connection's request head is complete, so setting it before a request is
  // played applies to that request.
  std::string answer;

 private:
  kj::Promise<void> acceptLoop() {
    return listener_->accept().then([this](kj::Own<kj::AsyncIoStream> conn) {
      connections_.add(answerOne(kj::mv(conn)));
      return acceptLoop();
    });
  }

  // The stream and head buffer are attached at the end so the references the steps capture stay
  // valid until the answer is written and the write side shut down; the answer goes out whatever
  // the request held.
  kj::Promise<void> answerOne(kj::Own<kj::AsyncIoStream> conn) {
    auto& c = *conn;
    auto head = kj::heap<std::string>();
    auto& got = *head;
    return readHead(c, got)
        .then([this, &c]() {
          auto bytes = kj::heapString(answer.data(), answer.size());
          auto write = c.write(bytes.begin(), bytes.size());
          return write.attach(kj::mv(bytes));
        })
        .then([&c]() { c.shutdownWrite(); })
        .attach(kj::mv(conn), kj::mv(head));
  }

  // Stops at a blank line, at zero bytes (the peer closed), or once more than 65536 bytes have
  // come; each read asks for at least one byte.
  kj::Promise<void> readHead(kj::AsyncIoStream& c, std::string& got) {
    auto buf = kj::heapArray<char>(4096);
    auto read = c.tryRead(buf.begin(), 1, buf.size());
    return read.then([this, &c, &got, buf = kj::mv(buf)](size_t n) -> kj::Promise<void> {
      got.append(buf.begin(), n);
      if (n == 0 || got.find("\r\n\r\n") != std::string::npos || got.size() > 65536) {
        return kj::READY_NOW;
      }
      return readHead(c, got);
    });
  }

  kj::Own<kj::ConnectionReceiver> listener_;
  // A failed connection task, such as a client hanging up mid-answer, only ends that task.
  struct IgnoreErrors final : kj::TaskSet::ErrorHandler {
    void taskFailed(kj::Exception&&) override {}
  } ignore_;
  kj::TaskSet connections_{ignore_};
  kj::Promise<void> serving_;
};

// What lives across inputs: the loop, the installation's files and the handler.
struct World {
  World()
      : paths(common::layout::NewHollisPathConfig(fuzz::ScratchFolder())),
        config(&paths),
        platform(io.provider->getNetwork(), io.waitScope) {
    // The installation's files are written before NewProxyHandler is called, so they exist when
    // the handler is made.
    WriteFile(paths.BootstrapHeartbeatFile, R"({"Region":"us1"})");
    WriteFile(paths.SmartSocketFile, R"({"https://us1.api.orvane.example:443":{"metric":1}})");
    WriteFile(paths.AgentConfigFilePath,
              R"({"message_server":["https://us1.api.orvane.example:443"]})");
    (void)testing_support::WriteHostCredentials(paths.CertFolder);
    hollis::proxy::ProxyHandlerOptions options;
    options.domain = "orvane.example";
    options.requestTimeoutSeconds = 3;
    // The platform's port is only known once its listener is bound, which the member initializers
    // have done before this body runs.
    options.plainHttpUpstreamForTests = "127.0.0.1:" + std::to_string(platform.port());
    auto made = hollis::proxy::NewProxyHandler(paths, config, table, io.unixEventPort,
                                               io.provider->getNetwork(), io.provider->getTimer(),
                                               registry, options);
    if (!made) {
      std::fprintf(stderr, "handler: %s\n", made.error().message().c_str());
      std::abort();
    }
    handler = std::move(*made);
    kj::HttpServerSettings settings;
    settings.headerTimeout = 15 * kj::SECONDS;
    settings.pipelineTimeout = 60 * kj::SECONDS;
    server = kj::heap<kj::HttpServer>(io.provider->getTimer(), table, *handler, settings);
  }

  static void WriteFile(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }

  // Declared first so the event loop exists before the network, timer and event port the later
  // members take from it, and is destroyed last.
  kj::AsyncIoContext io = kj::setupAsyncIo();
  kj::HttpHeaderTable table;
  common::layout::HollisPathConfig paths;
  common::layout::AllConfig config;
  std::shared_ptr<hollis::registry::Registry> registry =
      std::make_shared<hollis::registry::Registry>("hollis");
  FakePlatform platform;
  std::unique_ptr<hollis::proxy::ProxyHandler> handler;
  kj::Own<kj::HttpServer> server;
};

// Made once in LLVMFuzzerInitialize and never freed, so the loop, files and handler persist across
// inputs.
World* world = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  ::setenv("BOOTSTRAP_CLIENT_ID", "0123456789abcdef0123456789abcdef", 1);
  // The client id variable is set before World is built, so it is present when the handler is
  // made.
  world = new World();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::SplitParts(fuzz::AsText(data, size), 2);
  world->platform.answer = parts[1].empty() ? std::string(kDefaultAnswer) : std::string(parts[1]);
  auto request = kj::heapString(parts[0].data(), parts[0].size());
  // The server serves end 0 as one connection; the played client writes the request on end 1.
  auto pipe = kj::newTwoWayPipe();
  auto& client = *pipe.ends[1];
  // The server's end closes once the server is done with it, which ends the client's read.
  auto served = world->server->listenHttpCleanDrain(*pipe.ends[0])
                    .then([](bool) {}, [](kj::Exception&&) {})
                    .then([&pipe]() { pipe.ends[0] = nullptr; })
                    .eagerlyEvaluate(nullptr);
  fuzz::PlayClient(client, request.asBytes(), world->io.provider->getTimer(), world->io.waitScope);
  return 0;
}
