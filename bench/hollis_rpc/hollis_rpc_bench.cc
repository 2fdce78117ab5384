// Calls per second of reportMetric and of beacon round trips through hollis (the real hub: its
// handlers, session workers and in-process proxy call) next to a bare Cap'n Proto server that
// answers the same methods at once, both on unix sockets, with 1 and 16 calls in flight. Runs
// alternate between the two servers; the table shows the median of the runs.

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/rpc/api.capnp.h"
#include "hollis/metrics/metrics_server.h"
#include "hollis/testing/in_process_hollis.h"
#include "hollis/testing/loop_thread.h"
#include "hollis/testing/test_component.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using common::rpc::AccErrorCode;
using common::rpc::Hollis;
using Clock = std::chrono::steady_clock;

// Counts what reaches it; records nothing else.
class CountingMetrics final : public hollis::metrics::MetricsServer {
 public:
  // The hub's metrics server is replaced by this one. Start and registry management do nothing,
  // and only the number of ReportMetric calls is kept.
  void Start() override {}
  void AddRegistry(const std::string&) override {}
  common::Status RemoveRegistry(const std::string&) override { return common::Status::Ok(); }
  common::Status ReportMetric(const std::string&, const std::string&, const std::string&,
                              const std::string&, int64_t,
                              const std::map<std::string, std::string>&) override {
    // Relaxed ordering is enough because the counter orders no other data. main reads only the
    // total, once, after all runs.
    reported.fetch_add(1, std::memory_order_relaxed);
    return common::Status::Ok();
  }
  kj::Promise<common::Status> SendMetrics(std::string) override { return common::Status::Ok(); }
  std::atomic<uint64_t> reported{0};
};

// The reference: answers reportMetric and beacon at once, nothing else.
class BareHollis final : public Hollis::Server {
 public:
  kj::Promise<void> reportMetric(ReportMetricContext context) override {
    // The server answers success without any work, so the rate measures only the transport and
    // Cap'n Proto dispatch. That gives the ceiling hollis is compared against.
    context.getResults().setRes(AccErrorCode::ACC_SUCCESS);
    return kj::READY_NOW;
  }
  kj::Promise<void> beacon(BeaconContext context) override {
    context.getResults().setRes(AccErrorCode::ACC_SUCCESS);
    return kj::READY_NOW;
  }
};

// The bare server on a unix socket, served from a loop thread of its own.
class BareServer {
 public:
  // Address parsing, listening and the accept loop all run inside loop_'s event loop, because
  // listener_ and tasks_ belong to that loop and are used only from it.
  explicit BareServer(const std::string& path) {
    loop_.Run([this, path]() {
      auto& io = loop_.io();
      auto address = io.provider->getNetwork().parseAddress(kj::str("unix:", path.c_str()));
      return address.then([this](kj::Own<kj::NetworkAddress> a) {
        listener_ = a->listen();
        // errors_ is declared before tasks_, so it exists before the task set that refers to it
        // and is destroyed after it.
        tasks_ = kj::heap<kj::TaskSet>(errors_);
        tasks_->add(acceptLoop());
      });
    });
  }
  // The tasks are dropped first, which cancels the pending accept that uses listener_. Only then
  // is the listener itself released, both on the loop's own thread.
  ~BareServer() {
    loop_.Run([this]() {
      tasks_ = nullptr;
      listener_ = nullptr;
    });
  }

 private:
  // A failed connection task is ignored so that one client dropping does not disturb the others or
  // the accept loop.
  struct Errors final : kj::TaskSet::ErrorHandler {
    void taskFailed(kj::Exception&&) override {}
  };
  // Member order matters: network reads from *stream and rpc is built on network. They are
  // constructed in that order and destroyed in the reverse order.
  struct Connection {
    explicit Connection(kj::Own<kj::AsyncIoStream> s)
        : stream(kj::mv(s)),
          network(*stream, capnp::rpc::twoparty::Side::SERVER),
          rpc(capnp::makeRpcServer(network, capnp::Capability::Client(kj::heap<BareHollis>()))) {}
    kj::Own<kj::AsyncIoStream> stream;
    capnp::TwoPartyVatNetwork network;
    capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpc;
  };
  // Each accepted socket gets its own BareHollis and RPC system. These are kept alive by attaching
  // them to the connection's disconnect promise, and the loop then waits for the next client. The
  // recursion goes through promise continuations, not the stack.
  kj::Promise<void> acceptLoop() {
    return listener_->accept().then([this](kj::Own<kj::AsyncIoStream> s) {
      auto connection = kj::heap<Connection>(kj::mv(s));
      auto closed = connection->network.onDisconnect();
      tasks_->add(closed.attach(kj::mv(connection)));
      return acceptLoop();
    });
  }

  hollis::testing::LoopThread loop_;
  Errors errors_;
  kj::Own<kj::ConnectionReceiver> listener_;
  kj::Own<kj::TaskSet> tasks_;
};

enum class Method { kReportMetric, kBeacon };

// Keeps `inFlight` calls going on one connection for `duration`; returns completed calls per
// second.
class Driver {
 public:
  // io must outlive the driver; every call is made and awaited on io's event loop in the calling
  // thread.
  Driver(kj::AsyncIoContext& io, Hollis::Client hollis, int32_t sessionId)
      : io_(io), hollis_(kj::mv(hollis)), sessionId_(sessionId) {}

  // Each lane keeps exactly one call outstanding, so inFlight lanes keep that many calls in flight
  // on the one connection. The rate is completions divided by real elapsed time. For example,
  // 40000 calls finishing in 2.02 s gives about 19800 calls per second. That elapsed time includes
  // the last calls, which start before the deadline and finish after it.
  double Run(Method method, int inFlight, std::chrono::milliseconds duration) {
    method_ = method;
    completed_ = 0;
    deadline_ = Clock::now() + duration;
    auto start = Clock::now();
    kj::Vector<kj::Promise<void>> lanes;
    for (int i = 0; i < inFlight; ++i) lanes.add(lane());
    // Waiting runs the event loop on this thread until every lane has seen the deadline.
    kj::joinPromises(lanes.releaseAsArray()).wait(io_.waitScope);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return completed_ / seconds;
  }

 private:
  // Only completion is counted: the result code is dropped, so a non-success answer still counts
  // as a finished call.
  kj::Promise<void> call() {
    if (method_ == Method::kReportMetric) {
      auto request = hollis_.reportMetricRequest();
      request.setSessionId(sessionId_);
      request.setName("requests");
      request.setValue(1);
      request.setKind("counter");
      request.setLabel("bench");
      request.setTags(hollis::testing::DataOf(R"({"lane":"a"})"));
      return request.send().ignoreResult();
    }
    auto request = hollis_.beaconRequest();
    request.setSessionId(sessionId_);
    request.setBeaconType("heartbeat");
    request.setData(hollis::testing::DataOf(R"({"alive":true})"));
    return request.send().ignoreResult();
  }

  // The deadline is checked only before starting a call. A call started just before it is still
  // awaited and counted.
  kj::Promise<void> lane() {
    if (Clock::now() >= deadline_) return kj::READY_NOW;
    return call().then([this]() {
      ++completed_;
      return lane();
    });
  }

  kj::AsyncIoContext& io_;
  Hollis::Client hollis_;
  int32_t sessionId_;
  Method method_ = Method::kReportMetric;
  uint64_t completed_ = 0;
  Clock::time_point deadline_;
};

// The client end of the bare server's socket. stream is declared before rpc, so the RPC client is
// destroyed before the stream it reads from.
struct Connection {
  Connection(kj::AsyncIoContext& io, const std::string& path) {
    auto address =
        io.provider->getNetwork().parseAddress(kj::str("unix:", path.c_str())).wait(io.waitScope);
    stream = address->connect().wait(io.waitScope);
    rpc = kj::heap<capnp::TwoPartyClient>(*stream);
  }
  Hollis::Client bootstrap() { return rpc->bootstrap().castAs<Hollis>(); }
  kj::Own<kj::AsyncIoStream> stream;
  kj::Own<capnp::TwoPartyClient> rpc;
};

// Returns the upper of the two middle values for an even count; for example, {1,2,3,4} gives 3. It
// needs at least one value, so runs must be positive.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments are the number of runs and the milliseconds per run. With no argument the
  // defaults are 3 runs of 2000 ms. atoi turns non-numeric text into 0.
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  std::chrono::milliseconds duration(argc > 2 ? std::atoi(argv[2]) : 2000);
  // hollis logs every beacon and metric; the log goes to memory, as to a file, not the terminal.
  testing_support::LogCapture quiet;
  testing_support::TempDir dir;
  CountingMetrics metrics;
  const std::string hollisSocket = (dir.path() / "h.sock").string();
  const std::string bareSocket = (dir.path() / "b.sock").string();
  // The hub reports metrics into CountingMetrics, so the last line shows how many reportMetric
  // calls got all the way through hollis.
  hollis::testing::InProcessHollis hub(hollisSocket, hollis::testing::InProcessHollis::Options{
                                                         .random = nullptr,
                                                         .proxy = nullptr,
                                                         .metrics = &metrics,
                                                     });
  BareServer bare(bareSocket);

  auto io = kj::setupAsyncIo();
  // Both drivers share the main thread's io. The session id comes from registering with hollis;
  // the bare server ignores it but receives the same request shape.
  hollis::testing::ComponentConnection component(io, hollisSocket);
  auto reg = component.Register("Ostrel");
  Connection bareConnection(io, bareSocket);
  Driver viaHollis(io, component.hollis(), reg.sessionId);
  Driver viaBare(io, bareConnection.bootstrap(), reg.sessionId);

  struct Row {
    const char* name;
    Method method;
    int inFlight;
  };
  const std::vector<Row> rows = {{"reportMetric", Method::kReportMetric, 1},
                                 {"reportMetric", Method::kReportMetric, 16},
                                 {"beacon", Method::kBeacon, 1},
                                 {"beacon", Method::kBeacon, 16}};
  std::printf("%d runs of %lld ms each, medians (calls per second)\n\n", runs,
              static_cast<long long>(duration.count()));
  std::printf("| method       | in flight | hollis   | bare Cap'n Proto | ratio |\n");
  std::printf("|--------------|-----------|----------|------------------|-------|\n");
  for (const Row& row : rows) {
    std::vector<double> hollisRates, bareRates;
    // Runs alternate between the two servers so that slow drift in machine load affects both
    // columns alike.
    for (int i = 0; i < runs; ++i) {
      hollisRates.push_back(viaHollis.Run(row.method, row.inFlight, duration));
      bareRates.push_back(viaBare.Run(row.method, row.inFlight, duration));
    }
    double h = Median(hollisRates), b = Median(bareRates);
    // A ratio below 1 means hollis is slower. For example, 8000 against 20000 calls per second
    // prints 0.40.
    std::printf("| %-12s | %9d | %8.0f | %16.0f | %5.2f |\n", row.name, row.inFlight, h, b, h / b);
  }
  std::printf("\nmetrics reaching the metrics server: %llu\n",
              static_cast<unsigned long long>(metrics.reported.load()));
  return 0;
}
