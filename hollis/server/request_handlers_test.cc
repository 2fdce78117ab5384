// The nine request methods and the session workers over a real unix socket: real Cap'n Proto
// components on the test's own event loop talk to the hub, served from a loop thread of its own,
// and receive configurations and commands through their own callbacks.

#include <capnp/rpc-twoparty.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/rpc/enum_names.h"
#include "hollis/server/hollis_server.h"
#include "hollis/testing/in_process_hollis.h"
#include "hollis/testing/test_component.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace hollis::server {
namespace {

using common::rpc::AccErrorCode;
using common::rpc::CommandStatus;
using common::rpc::HttpVerb;
using hollis::testing::CallbackLog;
using hollis::testing::ComponentConnection;
using hollis::testing::DataOf;
using hollis::testing::RecordingCallbacks;
using hollis::testing::RecordingProxyHandler;
using hollis::testing::StringOf;
using hollis::testing::TextOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The start of every URL the recording proxy sees; the upload test also expects its host part in
// the Host header.
constexpr char kPlatform[] = "https://r1.api.example.test";

// Each test gets its own socket in a temporary directory, a hub started by SetUp on a loop thread
// of its own, and the test's own kj event loop on which the components run.
class RequestHandlersTest : public ::testing::Test {
 protected:
  // dir_ is declared before socket_, so its path exists when the socket path is built from it.
  RequestHandlersTest() : io_(kj::setupAsyncIo()), socket_((dir_.path() / "h.sock").string()) {}
  ~RequestHandlersTest() noexcept override = default;

  // Only the proxy, the callback deadline and the queue capacity are overwritten. Other fields of
  // `options`, such as metrics or maxWaitingProducers, come from the caller.
  void StartHub(std::size_t queueCapacity = 1000,
                std::chrono::milliseconds callbackDeadline = std::chrono::minutes(5),
                testing::InProcessHollis::Options options = {}) {
    // Every hub answers platform requests through the fixture's recording proxy, so the tests can
    // read what was sent.
    options.proxy = &proxy_;
    options.callbackDeadline = callbackDeadline;
    options.queueLimits.capacity = queueCapacity;
    hub_ = std::make_unique<testing::InProcessHollis>(socket_, std::move(options));
  }

  void SetUp() override { StartHub(); }
  // The hub goes before anything a test's answers refer to.
  void TearDown() override { hub_.reset(); }

  std::unique_ptr<ComponentConnection> Connect() {
    // Each call opens a new connection, so calls made on different connections are not ordered
    // with each other.
    return std::make_unique<ComponentConnection>(io_, socket_);
  }

  // A registered component with recording callbacks.
  struct Registered {
    std::unique_ptr<ComponentConnection> connection;
    std::shared_ptr<CallbackLog> log;
    int32_t id;
  };
  // The initContext JSON lists the command types that are routed to this component. For example,
  // {"CommandTypes":["scan"]} makes it the owner of "scan".
  Registered RegisterComponent(const std::string& name, const std::string& initContext = "") {
    Registered r{Connect(), std::make_shared<CallbackLog>(), 0};
    auto reg = r.connection->Register(name, initContext, RecordingCallbacks(r.log));
    // EXPECT rather than ASSERT, because the helper returns a value.
    EXPECT_EQ(reg.res, AccErrorCode::ACC_SUCCESS);
    r.id = reg.sessionId;
    return r;
  }

  // A hub with room for one queued event, and "Ostrel" holding its first callback: command "1"
  // is with the component and "2" fills the queue, so the next event for it waits.
  std::pair<Registered, Registered> StallOneComponent(
      testing::InProcessHollis::Options options = {}) {
    // The default hub is replaced, because the stall needs a queue capacity of 1.
    hub_.reset();
    StartHub(/*queueCapacity=*/1, std::chrono::minutes(5), std::move(options));
    auto broker = RegisterComponent("brantle");
    auto slow = RegisterComponent("Ostrel", R"({"CommandTypes":["scan"]})");
    slow.log->Hold(true);
    // Success only means the command was queued, so it returns even though the component holds the
    // callback.
    EXPECT_EQ(SendCommand(*broker.connection, "scan", "1").wait(io_.waitScope),
              AccErrorCode::ACC_SUCCESS);
    // Waiting until the worker has taken "1" off the queue makes sure "2" finds the single slot
    // free.
    slow.log->WhenCalls(1).wait(io_.waitScope);
    EXPECT_EQ(SendCommand(*broker.connection, "scan", "2").wait(io_.waitScope),
              AccErrorCode::ACC_SUCCESS);
    return {std::move(broker), std::move(slow)};
  }

  // Lets the hub's loop finish everything that is ready (workers handle queued events).
  void DrainHub() {
    // Each Run executes evalLast on the hub's loop thread, after what is ready there. Three rounds
    // give work that earlier work scheduled a chance to run too.
    for (int i = 0; i < 3; ++i) hub_->loop().Run([]() { return kj::evalLast([]() {}); });
  }

  // A call on the component's own connection: everything the component sent before (answers to
  // callbacks) has reached the hub when it returns; DrainHub() then lets the hub act on it.
  void RoundTrip(ComponentConnection& c) {
    // The call travels on the same connection as the component's earlier answers, so once it
    // returns those answers have arrived at the hub.
    c.hollis().getEnvRequest().send().wait(io_.waitScope);
    DrainHub();
  }

  // For what hinges on the hub noticing a closed socket: lets both loops run until the log has
  // the line, for at most ten seconds.
  bool WaitForLog(const std::string& text) {
    // 2000 tries of 5 ms each give the ten seconds.
    for (int i = 0; i < 2000; ++i) {
      DrainHub();
      if (logs_.Contains(text)) return true;
      io_.provider->getTimer().afterDelay(5 * kj::MILLISECONDS).wait(io_.waitScope);
    }
    return false;
  }

  // Polls `condition` on the hub's loop thread, letting the test's loop run meanwhile (so calls and
  // cancellations reach the hub), for at most ten seconds.
  bool WaitOnHub(std::function<bool()> condition) {
    for (int i = 0; i < 2000; ++i) {
      // Run returns the condition's result, computed on the hub's loop thread where the session
      // state lives.
      if (hub_->loop().Run([&condition]() { return condition(); })) return true;
      // The pause runs the test's loop, so calls and cancellations sent from here go out.
      io_.provider->getTimer().afterDelay(5 * kj::MILLISECONDS).wait(io_.waitScope);
    }
    return false;
  }

  // Producers waiting for room in the session queue of `component` (0 without a worker). On the
  // hub's loop thread.
  std::size_t WaitingProducersOnLoop(const std::string& component) {
    auto session = hub_->server().SessionFor(component);
    // A session without a worker has no queue, so nobody can be waiting on it.
    if (session == nullptr || session->Worker == nullptr) return 0;
    return session->Worker->queue().waitingProducers();
  }

  // The result code of a call, or the text of the exception it ended with.
  template <typename Code>
  static std::string Outcome(kj::Promise<Code>& promise, kj::WaitScope& ws) {
    try {
      // A result code is rendered as its name, for example "accErrorInternal"; an error such as
      // NotRegistered arrives as an exception and is returned as its description.
      return std::string(common::rpc::Name(promise.wait(ws)));
    } catch (const kj::Exception& e) {
      return e.getDescription().cStr();
    }
  }

  // The text of the RPC exception a call ends with.
  template <typename Request>
  std::string FailureOf(Request&& request) {
    try {
      request.send().wait(io_.waitScope);
    } catch (const kj::Exception& e) {
      return e.getDescription().cStr();
    }
    // Marks a call that was answered instead of failing, so a match against an error text fails
    // visibly.
    return "<answered>";
  }

  kj::Promise<AccErrorCode> SendCommand(ComponentConnection& c, const std::string& type,
                                        const std::string& data) {
    // Every field of the command is set so the receiving component's log can be checked field by
    // field. The invocation id is "inv-" plus the data, so "1" gives "inv-1".
    auto request = c.hollis().notifyCommandRequest();
    auto command = request.initCommand();
    command.setCmdType(TextOf(type));
    command.setCmdData(DataOf(data));
    command.setInvocationID(TextOf("inv-" + data));
    command.setInvocationType(TextOf("platform"));
    command.setDestination(TextOf("dest"));
    command.setParameters(TextOf("p"));
    command.setMetadata(TextOf("m"));
    return request.send().then([](auto&& r) { return r.getRes(); });
  }

  kj::Promise<AccErrorCode> SendConfig(ComponentConnection& c, const std::string& target,
                                       const std::string& data) {
    auto request = c.hollis().notifyConfigRequest();
    request.setTargetComponent(TextOf(target));
    request.setConfigData(DataOf(data));
    // The checksum is "sum-" plus the data, so "cfg1" gives "sum-cfg1".
    request.setConfigChecksum(DataOf("sum-" + data));
    request.setConfigRequestContext(DataOf("ctx"));
    return request.send().then([](auto&& r) { return r.getRes(); });
  }

  AccErrorCode NotifyConfig(ComponentConnection& c, const std::string& target,
                            const std::string& data) {
    return SendConfig(c, target, data).wait(io_.waitScope);
  }

  // Returns only the result code as a promise, so several beacons can be in flight; Beacon below
  // also returns the response.
  kj::Promise<AccErrorCode> SendBeacon(ComponentConnection& c, int32_t id, const std::string& type,
                                       const std::string& data) {
    auto request = c.hollis().beaconRequest();
    request.setSessionId(id);
    request.setBeaconType(TextOf(type));
    request.setData(DataOf(data));
    return request.send().then([](auto&& r) { return r.getRes(); });
  }

  kj::Promise<AccErrorCode> SendMetricsPayload(ComponentConnection& c, int32_t id,
                                               const std::string& data) {
    auto request = c.hollis().reportMetricsRequest();
    request.setSessionId(id);
    request.setData(DataOf(data));
    return request.send().then([](auto&& r) { return r.getRes(); });
  }

  // Blocks until the answer arrives and returns the result code with the answer stored for the
  // previous beacon of this type.
  std::pair<AccErrorCode, std::string> Beacon(ComponentConnection& c, int32_t id,
                                              const std::string& type, const std::string& data) {
    auto request = c.hollis().beaconRequest();
    request.setSessionId(id);
    request.setBeaconType(TextOf(type));
    request.setData(DataOf(data));
    auto response = request.send().wait(io_.waitScope);
    return {response.getRes(), StringOf(response.getResponse())};
  }

  // Members are destroyed in reverse order: hub_ goes first, then proxy_, then the event loop. The
  // log capture outlives the hub, so it also sees shutdown lines.
  testing_support::TempDir dir_;
  testing_support::LogCapture logs_;
  kj::AsyncIoContext io_;
  std::string socket_;
  RecordingProxyHandler proxy_;
  std::unique_ptr<testing::InProcessHollis> hub_;
};

TEST_F(RequestHandlersTest, UploadEventPutsToTheForwardApi) {
  auto c = RegisterComponent("Ostrel");
  // The body "fail" gets a 500 and anything else a 204, so both result codes can be seen.
  proxy_.SetAnswer([](const testing::SeenRequest& r) {
    return RecordingProxyHandler::Answer{
        .status = r.body == "fail" ? 500 : 204, .headers = {}, .body = ""};
  });
  auto upload = [&](int32_t id, const std::string& data) {
    auto request = c.connection->hollis().uploadEventRequest();
    request.setSessionId(id);
    request.setEventType(TextOf("detections"));
    request.setData(DataOf(data));
    return request.send().wait(io_.waitScope).getRes();
  };
  EXPECT_EQ(upload(c.id, "{\"e\":1}"), AccErrorCode::ACC_SUCCESS);
  EXPECT_EQ(upload(c.id, "fail"), AccErrorCode::ACC_ERROR_EXTERNAL);
  // An unknown session sends nothing: only two requests reach the proxy.
  EXPECT_EQ(upload(12'345'678, "x"), AccErrorCode::ACC_ERROR_NOT_CONNECTED);
  EXPECT_TRUE(logs_.Contains("failed to get component session does not exist for id 12345678"));

  auto seen = proxy_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].url, std::string(kPlatform) + "/v1/forward/Ostrel");
  EXPECT_EQ(seen[0].body, "{\"e\":1}");
  EXPECT_EQ(seen[0].headers["Type"], "detections");
  EXPECT_EQ(seen[0].headers["Content-Type"], "application/json");
  // The hub sets Component-ID; the proxy sees the canonical form Component-Id.
  EXPECT_EQ(seen[0].headers["Component-Id"], "Ostrel");
  // The Host header carries the host part of kPlatform.
  EXPECT_EQ(seen[0].headers["Host"], "r1.api.example.test");
}

TEST_F(RequestHandlersTest, BeaconsAreAnsweredOneBehind) {
  auto c = RegisterComponent("Quillon");
  // The shared counter numbers each answer, so "answer1:b1" shows both the order and which beacon
  // the answer belongs to.
  auto n = std::make_shared<int>(0);
  proxy_.SetAnswer([n](const testing::SeenRequest& r) {
    return RecordingProxyHandler::Answer{
        .status = 200, .headers = {}, .body = "answer" + std::to_string(++*n) + ":" + r.body};
  });
  // The first beacon of a type finds no stored answer, so it gets an empty response.
  EXPECT_EQ(Beacon(*c.connection, c.id, "hb", "b1"),
            std::make_pair(AccErrorCode::ACC_SUCCESS, std::string()));
  // The worker sends b1 and stores its answer before the next call.
  DrainHub();
  EXPECT_EQ(Beacon(*c.connection, c.id, "hb", "b2").second, "answer1:b1");
  // Another type has its own answer.
  EXPECT_EQ(Beacon(*c.connection, c.id, "other", "o1").second, "");
  DrainHub();
  EXPECT_EQ(Beacon(*c.connection, c.id, "hb", "b3").second, "answer2:b2");
  auto seen = proxy_.Requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].url, std::string(kPlatform) + "/v1/forward/Quillon");
  EXPECT_EQ(seen[0].headers["Type"], "hb");
  EXPECT_EQ(seen[0].headers["Component-Id"], "Quillon");
  EXPECT_EQ(seen[0].headers["Content-Type"], "application/json");

  // An unknown session gives ACC_ERROR_NOT_CONNECTED and no answer.
  EXPECT_EQ(Beacon(*c.connection, 12'345'678, "hb", "x"),
            std::make_pair(AccErrorCode::ACC_ERROR_NOT_CONNECTED, std::string()));
  EXPECT_TRUE(logs_.Contains("Session does not exist for id  12345678"));
}

TEST_F(RequestHandlersTest, ABeaconAnswerNotHandedOutIsReplacedAndLogged) {
  auto c = RegisterComponent("Quillon");
  auto n = std::make_shared<int>(0);
  // Answers are kept even for a 503: the status does not decide whether an answer is stored.
  proxy_.SetAnswer([n](const testing::SeenRequest&) {
    return RecordingProxyHandler::Answer{
        .status = 503, .headers = {}, .body = "a" + std::to_string(++*n)};
  });
  Beacon(*c.connection, c.id, "hb", "1");
  DrainHub();
  // The answer to "1" is handed out here; "2" goes out, and so does "3" before "2"'s answer is
  // read.
  EXPECT_EQ(Beacon(*c.connection, c.id, "hb", "2").second, "a1");
  DrainHub();
  {
    auto request = c.connection->hollis().beaconRequest();
    request.setSessionId(c.id);
    request.setBeaconType(TextOf("hb"));
    request.setData(DataOf("3"));
    // "a2" is handed out with this call, so no overwrite yet.
    EXPECT_EQ(StringOf(request.send().wait(io_.waitScope).getResponse()), "a2");
  }
  DrainHub();
  EXPECT_FALSE(logs_.Contains("was not handed out"));
  // Two beacons whose answers both arrive before the next call: the older answer is replaced.
  hub_->loop().Run([this]() {
    hub_->server().Queue(Event{.Action = kBeaconEvent,
                               .Destination = "Quillon",
                               .Data = "4",
                               .Metadata = {{"beaconType", "hb"}, {"component", "Quillon"}}});
  });
  DrainHub();
  EXPECT_TRUE(logs_.Contains(
      R"(Beacon answer of type "hb" for component Quillon was not handed out before the next one)"));
  // The call for "5" gets a4, the answer that replaced a3.
  EXPECT_EQ(Beacon(*c.connection, c.id, "hb", "5").second, "a4");
}

TEST_F(RequestHandlersTest, NotifyConfigReachesTheTargetsOnConfig) {
  auto broker = RegisterComponent("brantle");
  auto target = RegisterComponent("Ostrel");
  EXPECT_EQ(NotifyConfig(*broker.connection, "Ostrel", "cfg1"), AccErrorCode::ACC_SUCCESS);
  // Waits on the test's loop until the target's onConfig has run.
  target.log->WhenCalls(1).wait(io_.waitScope);
  ASSERT_EQ(target.log->calls().size(), 1u);
  const auto& call = target.log->calls()[0];
  EXPECT_EQ(call.kind, "config");
  EXPECT_EQ(call.configData, "cfg1");
  EXPECT_EQ(call.configChecksum, "sum-cfg1");
  EXPECT_EQ(call.configRequestContext, "ctx");
  // The target's answer to onConfig has to reach the hub before the result line is logged.
  RoundTrip(*target.connection);
  EXPECT_TRUE(logs_.Contains("Received config change request for Ostrel"));
  EXPECT_TRUE(logs_.Contains("Config Change Event results for Ostrel : accSuccess"));

  // A target without a session: nothing is queued.
  EXPECT_EQ(NotifyConfig(*broker.connection, "Quillon", "x"), AccErrorCode::ACC_ERROR_INTERNAL);
  EXPECT_FALSE(hub_->server().HasWorker("Quillon"));
}

TEST_F(RequestHandlersTest, CommandsAreRoutedByTypeAndDeliveredInOrderOneAtATime) {
  auto broker = RegisterComponent("brantle");
  auto ostrel = RegisterComponent("Ostrel", R"({"CommandTypes":["scan","kill"]})");
  auto quillon = RegisterComponent("Quillon", R"({"CommandTypes":["collect"]})");
  // Ostrel stops answering its callbacks, so its commands pile up.
  ostrel.log->Hold(true);

  std::vector<kj::Promise<AccErrorCode>> sent;
  sent.push_back(SendCommand(*broker.connection, "scan", "1"));
  sent.push_back(SendCommand(*broker.connection, "collect", "2"));
  sent.push_back(SendCommand(*broker.connection, "kill", "3"));
  sent.push_back(SendCommand(*broker.connection, "scan", "4"));
  // All four succeed even though Ostrel holds its callback: success means queued, not delivered.
  for (auto& p : sent) EXPECT_EQ(p.wait(io_.waitScope), AccErrorCode::ACC_SUCCESS);

  quillon.log->WhenCalls(1).wait(io_.waitScope);
  ostrel.log->WhenCalls(1).wait(io_.waitScope);
  // Ostrel's first command is unanswered: its second has not started.
  DrainHub();
  EXPECT_EQ(ostrel.log->calls().size(), 1u);
  // Releasing one answer lets exactly one more call through: calls 2 and 3 follow in turn.
  for (int i = 0; i < 2; ++i) {
    ostrel.log->Release();
    ostrel.log->WhenCalls(2 + i).wait(io_.waitScope);
  }
  ostrel.log->Release();
  EXPECT_EQ(ostrel.log->maxInFlight(), 1);

  std::vector<std::string> order;
  for (const auto& call : ostrel.log->calls()) order.push_back(call.cmdType + ":" + call.cmdData);
  // Ostrel's commands keep their sending order. "collect:2" went to Quillon, whose worker runs
  // independently.
  EXPECT_THAT(order, ElementsAre("scan:1", "kill:3", "scan:4"));
  ASSERT_EQ(quillon.log->calls().size(), 1u);
  const auto& collect = quillon.log->calls()[0];
  EXPECT_EQ(collect.cmdType, "collect");
  EXPECT_EQ(collect.cmdData, "2");
  EXPECT_EQ(collect.invocationID, "inv-2");
  EXPECT_EQ(collect.invocationType, "platform");
  EXPECT_EQ(collect.destination, "dest");
  EXPECT_EQ(collect.parameters, "p");
  EXPECT_EQ(collect.metadata, "m");

  EXPECT_THAT(FailureOf([&]() {
                auto r = broker.connection->hollis().notifyCommandRequest();
                // Only the type is set; an unowned type is refused before any other field is read.
                r.initCommand().setCmdType(TextOf("nobody"));
                return r;
              }()),
              HasSubstr("command nobody is not registered for any component"));
}

TEST_F(RequestHandlersTest, AfterUnregisterACommandTypeIsRefusedAndTheWorkerIsGone) {
  auto broker = RegisterComponent("brantle");
  auto ostrel = RegisterComponent("Ostrel", R"({"CommandTypes":["scan"]})");
  EXPECT_EQ(SendCommand(*broker.connection, "scan", "1").wait(io_.waitScope),
            AccErrorCode::ACC_SUCCESS);
  ostrel.log->WhenCalls(1).wait(io_.waitScope);
  EXPECT_TRUE(hub_->server().HasWorker("Ostrel"));
  ostrel.connection->Unregister(ostrel.id);
  // Unregister removes the worker before it returns.
  EXPECT_FALSE(hub_->server().HasWorker("Ostrel"));
  EXPECT_TRUE(logs_.Contains("Channel is closed; terminating worker"));
  EXPECT_THAT(FailureOf([&]() {
                auto r = broker.connection->hollis().notifyCommandRequest();
                r.initCommand().setCmdType(TextOf("scan"));
                return r;
              }()),
              HasSubstr("command scan is not registered for any component"));

  // A new registration gets a fresh worker.
  auto again = RegisterComponent("Ostrel", R"({"CommandTypes":["scan"]})");
  EXPECT_EQ(SendCommand(*broker.connection, "scan", "2").wait(io_.waitScope),
            AccErrorCode::ACC_SUCCESS);
  again.log->WhenCalls(1).wait(io_.waitScope);
  EXPECT_EQ(again.log->calls()[0].cmdData, "2");
}

TEST_F(RequestHandlersTest, ACallbackToAComponentWhoseConnectionIsGoneIsLogged) {
  auto broker = RegisterComponent("brantle");
  auto gone = RegisterComponent("Ostrel", R"({"CommandTypes":["scan"]})");
  // The connection closes before anything is sent: the hub still queues both events, and their
  // callbacks fail later.
  gone.connection->Close();
  EXPECT_EQ(SendCommand(*broker.connection, "scan", "1").wait(io_.waitScope),
            AccErrorCode::ACC_SUCCESS);
  EXPECT_EQ(NotifyConfig(*broker.connection, "Ostrel", "c"), AccErrorCode::ACC_SUCCESS);
  // This waits on the log because the failure depends on the hub noticing the closed socket.
  ASSERT_TRUE(WaitForLog("onConfig failed for session: " + std::to_string(gone.id)));
  // Each failed callback is logged exactly once.
  EXPECT_EQ(logs_.Count("onCommand failed for session: " + std::to_string(gone.id) + " , error:"),
            1);
  EXPECT_EQ(logs_.Count("onConfig failed for session: " + std::to_string(gone.id) + " , error:"),
            1);
  // The hub goes on serving others.
  auto quillon = RegisterComponent("Quillon");
  EXPECT_EQ(NotifyConfig(*broker.connection, "Quillon", "q"), AccErrorCode::ACC_SUCCESS);
  quillon.log->WhenCalls(1).wait(io_.waitScope);
}

TEST_F(RequestHandlersTest, TheServicesOwnSessionFailsCallbacks) {
  auto broker = RegisterComponent("brantle");
  // "hollis" is the service's own session; an event for it is queued, but its callback fails
  // because that session has no callbacks.
  EXPECT_EQ(NotifyConfig(*broker.connection, "hollis", "c"), AccErrorCode::ACC_SUCCESS);
  DrainHub();
  EXPECT_TRUE(
      logs_.Contains("onConfig failed for session: 11000000 , error: the session has "
                     "no callbacks"));
}

TEST_F(RequestHandlersTest, AFullSessionQueueHoldsBackOnlyItsOwnProducers) {
  hub_.reset();
  // With a capacity of 2, the worker holds command 1 and commands 2 and 3 fill the queue.
  StartHub(/*queueCapacity=*/2);
  auto broker = RegisterComponent("brantle");
  auto slow = RegisterComponent("Ostrel", R"({"CommandTypes":["scan"]})");
  auto other = RegisterComponent("Quillon", R"({"CommandTypes":["collect"]})");
  slow.log->Hold(true);

  // The first is taken by the worker (and held by the component), two fill the queue.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(SendCommand(*broker.connection, "scan", std::to_string(i)).wait(io_.waitScope),
              AccErrorCode::ACC_SUCCESS);
    // The test waits for call 1 before sending more, so the worker has taken it and the queue is
    // empty for 2 and 3.
    if (i == 1) slow.log->WhenCalls(1).wait(io_.waitScope);
  }
  // Command 4 finds the queue full, so its call stays unanswered.
  auto waiting = SendCommand(*broker.connection, "scan", "4");

  // Other sessions flow meanwhile.
  for (int i = 1; i <= 5; ++i) {
    // Five commands for another component are answered while command 4 waits.
    EXPECT_EQ(SendCommand(*broker.connection, "collect", std::to_string(i)).wait(io_.waitScope),
              AccErrorCode::ACC_SUCCESS);
  }
  other.log->WhenCalls(5).wait(io_.waitScope);
  // A call on the same connection answered after the waiting one was sent: had the waiting one
  // been answered, its answer would have come first.
  EXPECT_EQ(NotifyConfig(*broker.connection, "Quillon", "q"), AccErrorCode::ACC_SUCCESS);
  EXPECT_FALSE(waiting.poll(io_.waitScope));

  slow.log->Release();
  // Releasing command 1 frees a slot, command 4 is queued, and its call is answered.
  EXPECT_EQ(waiting.wait(io_.waitScope), AccErrorCode::ACC_SUCCESS);
  for (int n = 2; n <= 4; ++n) {
    slow.log->WhenCalls(n).wait(io_.waitScope);
    slow.log->Release();
  }
  std::vector<std::string> order;
  for (const auto& call : slow.log->calls()) order.push_back(call.cmdData);
  EXPECT_THAT(order, ElementsAre("1", "2", "3", "4"));
}

TEST_F(RequestHandlersTest, UnregisterDoesNotWaitForACallbackAndWakesWaitingProducers) {
  // Command "1" is with the component and "2" is in the queue, so "3" waits for room.
  auto [broker, slow] = StallOneComponent();
  auto waiting = SendCommand(*broker.connection, "scan", "3");

  // The callback is still held by the component; unregister answers anyway, and the waiting
  // command is answered as one for a component without a session.
  broker.connection->Unregister(slow.id);
  EXPECT_THAT(Outcome(waiting, io_.waitScope),
              HasSubstr("command scan is not registered for any component"));
  EXPECT_FALSE(hub_->server().HasWorker("Ostrel"));
  const std::string id = std::to_string(slow.id);
  EXPECT_TRUE(logs_.Contains(
      R"(Cancelled the command "scan" with invocationId "inv-1" under way for component Ostrel )"
      "with sessionId: " +
      id));
  // Two events are dropped: "2" from the queue and "3" waiting for room.
  EXPECT_TRUE(
      logs_.Contains("Dropped 2 undelivered events for component Ostrel with sessionId: " + id));
  for (const char* dropped : {"inv-2", "inv-3"}) {
    EXPECT_TRUE(logs_.Contains(std::string(R"(Dropped command "scan" with invocationId ")") +
                               dropped + R"(" for component Ostrel with sessionId: )" + id));
  }
  // Lets the component's held callback finish before the fixture tears down.
  slow.log->Release();
}

TEST_F(RequestHandlersTest, ACallbackThatNeverAnswersEndsAtItsDeadline) {
  hub_.reset();
  // Callbacks get 50 ms before they count as failed.
  StartHub(1000, std::chrono::milliseconds(50));
  auto broker = RegisterComponent("brantle");
  auto stuck = RegisterComponent("Ostrel", R"({"CommandTypes":["scan"]})");
  stuck.log->Hold(true);
  EXPECT_EQ(SendCommand(*broker.connection, "scan", "1").wait(io_.waitScope),
            AccErrorCode::ACC_SUCCESS);
  EXPECT_EQ(SendCommand(*broker.connection, "scan", "2").wait(io_.waitScope),
            AccErrorCode::ACC_SUCCESS);
  // The first counts as failed at its deadline, but the second does not start while the first is
  // still unanswered: callbacks into one component never overlap.
  ASSERT_TRUE(
      WaitForLog("onCommand failed for session: " + std::to_string(stuck.id) + " , error:"));
  // After a round trip and a drain, the component still has only one call, so the second has not
  // started.
  RoundTrip(*stuck.connection);
  EXPECT_EQ(stuck.log->calls().size(), 1u);
  // Only the answer to the first call lets the second start, and the two never overlapped.
  stuck.log->Release();
  stuck.log->WhenCalls(2).wait(io_.waitScope);
  EXPECT_EQ(stuck.log->maxInFlight(), 1);
  stuck.log->Release();
}

// The broker's calls have a deadline, after which it registers again and sends once more. A call
// that waited for room and was given up, or whose connection dropped, must not deliver its command
// as well: the component gets every command exactly once.
TEST_F(RequestHandlersTest, ACallerThatGoesAwayWithdrawsItsWaitingCommand) {
  // The loop runs the scenario twice on a new stalled hub each time: once closing the earlier
  // connection, once only dropping its call.
  for (const bool disconnect : {true, false}) {
    SCOPED_TRACE(disconnect ? "disconnects" : "gives up");
    auto [broker, slow] = StallOneComponent();
    auto earlier = Connect();
    {
      // The call waits for room behind "2". When `waiting` goes out of scope the promise is
      // dropped, which cancels the call.
      auto waiting = SendCommand(*earlier, "scan", "3");
      ASSERT_TRUE(WaitOnHub([this]() { return WaitingProducersOnLoop("Ostrel") == 1; }));
      if (disconnect) earlier->Close();
    }
    // The cancelled producer must leave the wait on the hub, or "3" would later be queued twice.
    ASSERT_TRUE(WaitOnHub([this]() { return WaitingProducersOnLoop("Ostrel") == 0; }));

    // The resent "3" waits in turn. Releasing "1" lets "2" through, and releasing "2" lets "3"
    // through.
    auto resent = SendCommand(*broker.connection, "scan", "3");
    for (std::size_t n = 2; n <= 3; ++n) {
      slow.log->Release();
      slow.log->WhenCalls(n).wait(io_.waitScope);
    }
    EXPECT_EQ(resent.wait(io_.waitScope), AccErrorCode::ACC_SUCCESS);
    slow.log->Release();
    RoundTrip(*slow.connection);
    std::vector<std::string> delivered;
    for (const auto& call : slow.log->calls()) delivered.push_back(call.cmdData);
    // Each command arrives exactly once: the withdrawn "3" never does.
    EXPECT_THAT(delivered, ElementsAre("1", "2", "3"));
  }
}

// A call whose event waited while its session ended is answered as a call for a component
// without a session would be, not as a success.
TEST_F(RequestHandlersTest, EventsDroppedWhileWaitingAreAnsweredAsForNoSession) {
  auto [broker, slow] = StallOneComponent();

  auto command = SendCommand(*broker.connection, "scan", "3");
  auto config = SendConfig(*broker.connection, "Ostrel", "c");
  auto beacon = SendBeacon(*slow.connection, slow.id, "hb", "b");
  auto payload = SendMetricsPayload(*slow.connection, slow.id, "{}");
  // All four wait behind the full queue: a command and a config from the broker, a beacon and a
  // metrics payload from the component.
  ASSERT_TRUE(WaitOnHub([this]() { return WaitingProducersOnLoop("Ostrel") == 4; }));

  broker.connection->Unregister(slow.id);
  // Each call gets the answer its method gives when the target has no session: an error for the
  // command, ACC_ERROR_INTERNAL for the config, and ACC_ERROR_NOT_CONNECTED for the beacon and the
  // payload.
  EXPECT_THAT(Outcome(command, io_.waitScope),
              HasSubstr("command scan is not registered for any component"));
  EXPECT_EQ(Outcome(config, io_.waitScope), "accErrorInternal");
  EXPECT_EQ(Outcome(beacon, io_.waitScope), "accErrorNotConnected");
  EXPECT_EQ(Outcome(payload, io_.waitScope), "accErrorNotConnected");
  slow.log->Release();
}

// Behind a component that does not answer, only so many callers may wait for room; the next ones
// are refused at once with accErrorNotAllowed, and other components are served meanwhile.
TEST_F(RequestHandlersTest, CallersPastTheWaitingBoundAreRefused) {
  testing::InProcessHollis::Options options;
  // Only one caller may wait for room in a session queue.
  options.queueLimits.maxWaitingProducers = 1;
  auto [broker, slow] = StallOneComponent(std::move(options));
  auto other = RegisterComponent("Quillon");
  auto waiting = SendCommand(*broker.connection, "scan", "3");
  // The second waiting caller is refused at once, whatever the method: a config for the same
  // component is refused too.
  EXPECT_EQ(SendCommand(*broker.connection, "scan", "4").wait(io_.waitScope),
            AccErrorCode::ACC_ERROR_NOT_ALLOWED);
  EXPECT_EQ(NotifyConfig(*broker.connection, "Ostrel", "c"), AccErrorCode::ACC_ERROR_NOT_ALLOWED);
  // Another component's queue has its own bound, so it is served.
  EXPECT_EQ(NotifyConfig(*broker.connection, "Quillon", "q"), AccErrorCode::ACC_SUCCESS);
  other.log->WhenCalls(1).wait(io_.waitScope);
  EXPECT_FALSE(waiting.poll(io_.waitScope));
  slow.log->Release();
  EXPECT_EQ(waiting.wait(io_.waitScope), AccErrorCode::ACC_SUCCESS);
  // Hold(false) lets the component answer the calls still to come without help, so "3" is not left
  // held at teardown.
  slow.log->Hold(false);
  slow.log->Release();
}

// Records metrics, and throws at once for the metric named "boom".
class ThrowingMetricsServer final : public metrics::MetricsServer {
 public:
  void Start() override {}
  void AddRegistry(const std::string&) override {}
  common::Status RemoveRegistry(const std::string&) override { return common::Status::Ok(); }
  common::Status ReportMetric(const std::string&, const std::string& name, const std::string&,
                              const std::string&, int64_t,
                              const std::map<std::string, std::string>&) override {
    // The exception happens on the hub, after the call has already been answered as queued.
    if (name == "boom") throw std::runtime_error("metrics fault");
    std::lock_guard lock(mu_);
    names_.push_back(name);
    return common::Status::Ok();
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  // Mutable so Names() can lock it from the test thread while ReportMetric runs on the hub's
  // thread.
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

TEST_F(RequestHandlersTest, AHandlerThatThrowsFailsItsEventOnly) {
  ThrowingMetricsServer metrics;
  hub_.reset();
  testing::InProcessHollis::Options options;
  options.metrics = &metrics;
  StartHub(1000, std::chrono::minutes(5), std::move(options));
  auto c = RegisterComponent("Ostrel");
  for (const char* name : {"boom", "after"}) {
    auto request = c.connection->hollis().reportMetricRequest();
    request.setSessionId(c.id);
    request.setName(TextOf(name));
    request.setValue(1);
    request.setKind(TextOf("counter"));
    request.setLabel(TextOf("l"));
    request.setTags(DataOf("{}"));
    // Both calls succeed because success only means queued; "boom" fails later, in the worker.
    EXPECT_EQ(request.send().wait(io_.waitScope).getRes(), AccErrorCode::ACC_SUCCESS);
  }
  DrainHub();
  // The worker goes on after the throw and records "after".
  EXPECT_THAT(metrics.Names(), ElementsAre("after"));
  EXPECT_TRUE(logs_.Contains("session worker: the metric for component hollis failed: "));
  // The failure is logged as the failure of one event, not of the worker.
  EXPECT_FALSE(logs_.Contains("session worker failed"));
}

TEST_F(RequestHandlersTest, KeptBeaconAnswersAreBoundedOldestDroppedFirst) {
  auto c = RegisterComponent("Quillon");
  proxy_.SetAnswer([](const testing::SeenRequest& r) {
    return RecordingProxyHandler::Answer{.status = 200, .headers = {}, .body = "re:" + r.body};
  });
  // The loop runs through kMaxKeptBeaconAnswers inclusive, so it sends one type more than the
  // bound and forces one answer out. Each type is sent once, so its answer stays stored.
  for (std::size_t i = 0; i <= kMaxKeptBeaconAnswers; ++i) {
    // The quote in each type name checks that the log line escapes it: t"0 appears as "t\"0".
    std::string type = "t\"" + std::to_string(i);
    EXPECT_EQ(SendBeacon(*c.connection, c.id, type, type).wait(io_.waitScope),
              AccErrorCode::ACC_SUCCESS);
    DrainHub();
  }
  EXPECT_TRUE(
      logs_.Contains("Beacon answers of 16 types are kept for component Quillon: dropping "
                     R"(the oldest, of type "t\"0")"));
  // t"1 is still kept, while t"0, the oldest, was dropped and gives an empty answer.
  EXPECT_EQ(Beacon(*c.connection, c.id, "t\"1", "x").second, "re:t\"1");
  EXPECT_EQ(Beacon(*c.connection, c.id, "t\"0", "x").second, "");
}

TEST_F(RequestHandlersTest, MalformedEventsAreLoggedAndTheWorkerGoesOn) {
  auto c = RegisterComponent("Quillon");
  // Four malformed events are queued straight on the hub's loop: action 3, a beacon without a
  // type, a beacon without a component, and a metric without a component. joinPromises waits for
  // all four to be admitted.
  hub_->loop().Run([this]() {
    auto& server = hub_->server();
    Event undefined;
    undefined.Action = 3;
    undefined.Destination = "Quillon";
    Event noType;
    noType.Action = kBeaconEvent;
    noType.Destination = "Quillon";
    Event noComponent = noType;
    noComponent.Metadata = {{"beaconType", "hb"}};
    Event metricWithoutComponent;
    metricWithoutComponent.Action = kMetricEvent;
    metricWithoutComponent.Destination = "hollis";
    return kj::joinPromises(kj::arr(server.Queue(undefined), server.Queue(noType),
                                    server.Queue(noComponent),
                                    server.Queue(metricWithoutComponent)));
  });
  DrainHub();
  EXPECT_TRUE(logs_.Contains("Received an event with undefined action 3"));
  EXPECT_TRUE(logs_.Contains("EventType is missing"));
  // Two lines: one for the beacon without a component and one for the metric.
  EXPECT_EQ(logs_.Count("Component is missing"), 2);
  // None of the malformed events reaches the platform.
  EXPECT_TRUE(proxy_.Requests().empty());
  // Still serving.
  EXPECT_EQ(NotifyConfig(*c.connection, "Quillon", "q"), AccErrorCode::ACC_SUCCESS);
  c.log->WhenCalls(1).wait(io_.waitScope);
}

TEST_F(RequestHandlersTest, HttpRequestGoesThroughTheProxyWhateverTheStatus) {
  auto c = RegisterComponent("Ostrel");
  proxy_.SetAnswer([](const testing::SeenRequest&) {
    return RecordingProxyHandler::Answer{
        .status = 404, .headers = {{"x-b", "2"}, {"X-A", "1"}, {"x-a", "3"}}, .body = "nf"};
  });
  auto send = [&](int32_t id, HttpVerb verb, const std::string& headers) {
    auto request = c.connection->hollis().httpRequestRequest();
    request.setSessionId(id);
    request.setRequestType(TextOf("lookup"));
    request.setVerb(verb);
    request.setSuffix(TextOf("/items?x=1"));
    request.setRequestHeaders(DataOf(headers));
    request.setRequestBody(DataOf("body"));
    return request;
  };
  auto response =
      send(c.id, HttpVerb::POST, R"({"x-num":1234567,"x-flag":true,"type":"overridden"})")
          .send()
          .wait(io_.waitScope);
  EXPECT_EQ(response.getRes(), AccErrorCode::ACC_SUCCESS);
  EXPECT_EQ(response.getStatusCode(), 404);
  EXPECT_EQ(StringOf(response.getResponseBody()), "nf");
  EXPECT_EQ(StringOf(response.getResponseHeaders()), R"({"X-A":["1","3"],"X-B":["2"]})");
  auto seen = proxy_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].url, std::string(kPlatform) + "/v1/forward/Ostrel/items?x=1");
  EXPECT_EQ(seen[0].headers["X-Num"], "1.234567e+06");
  EXPECT_EQ(seen[0].headers["X-Flag"], "true");
  EXPECT_EQ(seen[0].headers["Type"], "lookup");
  EXPECT_EQ(seen[0].body, "body");

  EXPECT_EQ(send(c.id, HttpVerb::DELETE, "{}").send().wait(io_.waitScope).getStatusCode(), 404);
  EXPECT_EQ(proxy_.Requests().back().method, "DELETE");

  // An empty document fails in sendHttpRequest, so the peer sees a remote exception.
  EXPECT_THAT(FailureOf(send(c.id, HttpVerb::GET, "")), HasSubstr("remote exception"));
  EXPECT_THAT(FailureOf(send(c.id, HttpVerb::GET, "[]")), HasSubstr("cannot unmarshal array"));
  // A CR LF in a header value is refused, and the request never reaches the proxy.
  EXPECT_THAT(FailureOf(send(c.id, HttpVerb::GET, R"({"x":"a\r\nb"})")),
              HasSubstr("invalid header field value"));
  EXPECT_THAT(FailureOf(send(12'345'678, HttpVerb::GET, "{}")),
              HasSubstr("session does not exist for id 12345678"));
  // None of the four failing calls reached the proxy; only the POST and the DELETE did.
  EXPECT_EQ(proxy_.Requests().size(), 2u);
}

TEST_F(RequestHandlersTest, ReportMetricReachesTheMetricsServerThroughTheServicesSession) {
  auto c = RegisterComponent("Ostrel");
  auto report = [&](int32_t id, const std::string& name, const std::string& kind,
                    const std::string& label, const std::string& tags) {
    auto request = c.connection->hollis().reportMetricRequest();
    request.setSessionId(id);
    request.setName(TextOf(name));
    request.setValue(42);
    request.setKind(TextOf(kind));
    request.setLabel(TextOf(label));
    request.setTags(DataOf(tags));
    return request;
  };
  // The core component's worker appears only with the first metric event.
  EXPECT_FALSE(hub_->server().HasWorker("hollis"));
  EXPECT_EQ(report(c.id, "scans", "counter", "l", R"({"b":"2","a":"1"})")
                .send()
                .wait(io_.waitScope)
                .getRes(),
            AccErrorCode::ACC_SUCCESS);
  // Each of these three calls lacks one argument: it is answered with success and logged, but
  // nothing is queued.
  EXPECT_EQ(report(c.id, "", "counter", "l", "{}").send().wait(io_.waitScope).getRes(),
            AccErrorCode::ACC_SUCCESS);
  EXPECT_EQ(report(c.id, "n", "counter", "", "{}").send().wait(io_.waitScope).getRes(),
            AccErrorCode::ACC_SUCCESS);
  EXPECT_EQ(report(c.id, "n", "", "l", "{}").send().wait(io_.waitScope).getRes(),
            AccErrorCode::ACC_SUCCESS);
  // An empty tags document fails to parse, so the call ends in an exception.
  EXPECT_THAT(FailureOf(report(c.id, "n", "gauge", "l", "")), HasSubstr("remote exception"));
  EXPECT_THAT(FailureOf(report(c.id, "n", "gauge", "l", R"({"a":1})")),
              HasSubstr("cannot unmarshal number"));
  EXPECT_EQ(report(12'345'678, "n", "gauge", "l", "{}").send().wait(io_.waitScope).getRes(),
            AccErrorCode::ACC_ERROR_NOT_CONNECTED);
  DrainHub();
  EXPECT_TRUE(hub_->server().HasWorker("hollis"));
  // Only the complete metric arrives, with its tags sorted.
  EXPECT_THAT(hub_->metrics().Calls(),
              ElementsAre("add:Ostrel", "metric:Ostrel:scans:counter:l:42:a=1,b=2"));
  EXPECT_TRUE(logs_.Contains("failed to get argument: name"));
  EXPECT_TRUE(logs_.Contains("failed to get argument: label"));
  EXPECT_TRUE(logs_.Contains("failed to get argument: kind"));
  EXPECT_TRUE(logs_.Contains("failed to unmarshal tag map, err: "));
  EXPECT_TRUE(logs_.Contains("Received reportMetric request from Ostrel"));
}

TEST_F(RequestHandlersTest, ReportMetricsSendsThePayload) {
  auto c = RegisterComponent("Quillon");
  auto request = c.connection->hollis().reportMetricsRequest();
  request.setSessionId(c.id);
  request.setData(DataOf(R"({"payload":1})"));
  EXPECT_EQ(request.send().wait(io_.waitScope).getRes(), AccErrorCode::ACC_SUCCESS);
  auto unknown = c.connection->hollis().reportMetricsRequest();
  // Session id 1 belongs to no registered component.
  unknown.setSessionId(1);
  EXPECT_EQ(unknown.send().wait(io_.waitScope).getRes(), AccErrorCode::ACC_ERROR_NOT_CONNECTED);
  DrainHub();
  EXPECT_THAT(hub_->metrics().Calls(), ElementsAre("add:Quillon", R"(send:{"payload":1})"));
  EXPECT_TRUE(logs_.Contains("Received reportMetrics request from Quillon"));
}

TEST_F(RequestHandlersTest, GetEnvHandsOutTheProxyEnvironment) {
  auto c = RegisterComponent("Ostrel");
  auto getEnv = [&](int32_t id) {
    auto request = c.connection->hollis().getEnvRequest();
    request.setSessionId(id);
    auto r = request.send().wait(io_.waitScope);
    return std::make_pair(r.getRes(), StringOf(r.getProps()));
  };
  // Before SetEnv the proxy has no environment: the call gets ACC_ERROR_INTERNAL and empty props.
  EXPECT_EQ(getEnv(c.id), std::make_pair(AccErrorCode::ACC_ERROR_INTERNAL, std::string()));
  EXPECT_TRUE(logs_.Contains("unable to fetch GetEnv: env data is nil"));
  proxy_.SetEnv(proxy::CurrentEnvironment{.ProxyServer = "http://p:3128",
                                          .ProxyAuth = "",
                                          .Region = "r1",
                                          .ClientId = "0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(getEnv(c.id),
            std::make_pair(
                AccErrorCode::ACC_SUCCESS,
                std::string(R"({"ProxyServer":"http://p:3128","ProxyAuth":"",)"
                            R"("Region":"r1","ClientId":"0123456789abcdef0123456789abcdef"})")));
  // An unknown session is answered ACC_ERROR_NOT_CONNECTED.
  EXPECT_EQ(getEnv(5).first, AccErrorCode::ACC_ERROR_NOT_CONNECTED);
}

TEST_F(RequestHandlersTest, UpdateCommandStatusCountsOnly202AsSuccess) {
  auto c = RegisterComponent("Ostrel");
  // The status lives behind a shared pointer, so changing it later changes what the proxy answers.
  auto status = std::make_shared<int>(202);
  proxy_.SetAnswer([status](const testing::SeenRequest&) {
    return RecordingProxyHandler::Answer{.status = *status, .headers = {}, .body = ""};
  });
  auto update = [&](int32_t id, CommandStatus s) {
    auto request = c.connection->hollis().updateCommandStatusRequest();
    request.setSessionId(id);
    request.setCommandStatus(s);
    request.setCommandMessage(TextOf("done <ok>"));
    request.setInvocationId(TextOf("inv-9"));
    return request;
  };
  EXPECT_EQ(
      update(c.id, CommandStatus::COMMAND_C_O_M_P_L_E_T_E_D).send().wait(io_.waitScope).getRes(),
      AccErrorCode::ACC_SUCCESS);
  auto seen = proxy_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].url, std::string(kPlatform) + "/webapi/v1/beacon/osquery");
  EXPECT_EQ(seen[0].body, R"({"message":"done \u003cok\u003e","status":"COMPLETED"})");
  EXPECT_EQ(seen[0].headers["Invocation-Id"], "inv-9");
  EXPECT_EQ(seen[0].headers["Content-Type"], "application/json");
  EXPECT_EQ(seen[0].headers["Type"], "updateStatus");

  *status = 200;
  EXPECT_EQ(update(c.id, CommandStatus::COMMAND_R_U_N_N_I_N_G).send().wait(io_.waitScope).getRes(),
            AccErrorCode::ACC_ERROR_EXTERNAL);
  // 7 lies outside the enumeration, so nothing is sent to the proxy.
  EXPECT_EQ(update(c.id, static_cast<CommandStatus>(7)).send().wait(io_.waitScope).getRes(),
            AccErrorCode::ACC_INVALID_INPUT);
  EXPECT_TRUE(logs_.Contains("Unknown command status:  "));
  // The unknown session is reported after a valid status, as an exception; only two requests ever
  // reach the proxy.
  EXPECT_THAT(FailureOf(update(12'345'678, CommandStatus::COMMAND_E_R_R_O_R)),
              HasSubstr("session does not exist for id 12345678"));
  EXPECT_EQ(proxy_.Requests().size(), 2u);
}

}  // namespace
}  // namespace hollis::server
