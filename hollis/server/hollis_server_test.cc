// The registry over a real unix socket: real Cap'n Proto clients on the test's own event loop talk
// to the hub served from a loop thread of its own.

#include "hollis/server/hollis_server.h"

#include <capnp/rpc-twoparty.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/log/log_value.h"
#include "common/rpc/rpc_text.h"
#include "hollis/testing/in_process_hollis.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace hollis::server {
namespace {

using common::rpc::AccErrorCode;
using common::rpc::ComponentCallbacks;
using common::rpc::Hollis;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every id the fixture's hub draws uses this value: brantle, whose ids lead with 2, gets 2 ×
// 10,000,000 + 1,000,000 + 4321 = 21,004,321, and Ostrel gets 31,004,321. Two fresh registrations
// of one component therefore draw the same id.
constexpr int32_t kFixedRandom = 4321;

// Counts the configurations pushed to it.
class CountingCallbacks final : public ComponentCallbacks::Server {
 public:
  // The counter is shared so the test can still read it after the object has been handed over as a
  // capability.
  explicit CountingCallbacks(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
  // Answers every push with success and counts it. The tests tell which connection's callbacks the
  // hub used by seeing which counter moved.
  kj::Promise<void> onConfig(OnConfigContext context) override {
    ++*count_;
    context.getResults().setRes(AccErrorCode::ACC_SUCCESS);
    return kj::READY_NOW;
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

// The two fields of a register response, copied out so the response message can be released.
struct Reply {
  int32_t sessionId;
  AccErrorCode res;
};

// A component's connection: its own socket, its own Hollis bootstrap capability.
class Component {
 public:
  // Blocks on the test's own wait scope while it connects to "unix:<path>", starts a two-party RPC
  // client and takes its bootstrap capability as Hollis. Each Component is therefore a separate
  // socket connection to the hub.
  Component(kj::AsyncIoContext& io, const std::string& socket) : io_(io) {
    auto address =
        io.provider->getNetwork().parseAddress(kj::str("unix:", socket.c_str())).wait(io.waitScope);
    stream_ = address->connect().wait(io.waitScope);
    rpc_ = kj::heap<capnp::TwoPartyClient>(*stream_);
    hollis_ = rpc_->bootstrap().castAs<Hollis>();
  }

  // With the defaults the request carries no callbacks and an empty initContext. That registers
  // with a freshly drawn id, as RegistersAValidComponent shows.
  Reply Register(const std::string& name, const std::string& initContext = "",
                 kj::Maybe<ComponentCallbacks::Client> callbacks = nullptr) {
    auto request = hollis_.registerRequest();
    request.setComponentName(common::rpc::StringToText(name));
    // The callbacks field is set only when callbacks are given, so a call without them leaves it
    // unset.
    KJ_IF_MAYBE (cb, callbacks) {
      request.setCallbacks(*cb);
    }
    // initContext travels as bytes, not text, so embedded NULs and control characters reach the
    // hub unchanged.
    request.setInitContext(capnp::Data::Reader(
        reinterpret_cast<const kj::byte*>(initContext.data()), initContext.size()));
    // Waiting runs the test's loop until the hub answers. An error on the hub side arrives here as
    // a thrown kj::Exception.
    auto response = request.send().wait(io_.waitScope);
    return {response.getSessionId(), response.getRes()};
  }

  // The RPC exception's text of a register call that must fail.
  std::string RegisterFailure(const std::string& name, const std::string& initContext) {
    // Returns the exception's description. When nothing is thrown it records a failure and returns
    // an empty string, so a HasSubstr check on the result fails too.
    try {
      Register(name, initContext);
    } catch (const kj::Exception& e) {
      return e.getDescription().cStr();
    }
    ADD_FAILURE() << "register of " << name << " succeeded";
    return "";
  }

  // The response carries nothing the tests need; only a thrown exception signals failure.
  void Unregister(int32_t id) {
    auto request = hollis_.unregisterRequest();
    request.setSessionId(id);
    request.send().wait(io_.waitScope);
  }

  // The RPC exception's text of an unregister call that must fail.
  std::string UnregisterFailure(int32_t id) {
    // Same pattern as RegisterFailure, for unregister.
    try {
      Unregister(id);
    } catch (const kj::Exception& e) {
      return e.getDescription().cStr();
    }
    ADD_FAILURE() << "unregister of " << id << " succeeded";
    return "";
  }

  Hollis::Client& hollis() { return hollis_; }

  // Tears down in reverse order of construction: the capability belongs to the RPC client, and the
  // RPC client reads from the stream. Dropping the stream closes the socket, which is what the hub
  // sees as the connection ending.
  void Close() {
    hollis_ = nullptr;
    rpc_ = nullptr;
    stream_ = nullptr;
  }

 private:
  kj::AsyncIoContext& io_;
  kj::Own<kj::AsyncIoStream> stream_;
  kj::Own<capnp::TwoPartyClient> rpc_;
  // Starts as a null capability and is assigned in the constructor body.
  Hollis::Client hollis_{nullptr};
};

class HollisServerTest : public ::testing::Test {
 protected:
  // The hub is given the socket path and a random source that always returns kFixedRandom, so
  // every drawn id is predictable.
  HollisServerTest()
      : io_(kj::setupAsyncIo()),
        socket_((dir_.path() / "h.sock").string()),
        hollis_(socket_, [](int32_t) { return kFixedRandom; }) {}
  ~HollisServerTest() noexcept override = default;

  HollisServer& server() { return hollis_.server(); }
  std::unique_ptr<Component> Connect() { return std::make_unique<Component>(io_, socket_); }

  // Asks the hub to push a configuration through the callbacks it holds for `name`.
  AccErrorCode PushConfigVia(const std::string& name) {
    // Runs on the hub's loop, because session callbacks are capabilities of that loop. The result
    // is awaited on the test's wait scope, since the onConfig call travels back to
    // CountingCallbacks, which can only answer while the test's loop is turning.
    return hollis_.loop()
        .RunAsync([this, name]() -> kj::Promise<AccErrorCode> {
          auto session = server().SessionFor(name);
          // A session without callbacks answers ACC_ERROR_INTERNAL, so a test that expects success
          // also proves that callbacks were stored.
          KJ_IF_MAYBE (cb, session->Callbacks) {
            return cb->onConfigRequest().send().then(
                [](capnp::Response<ComponentCallbacks::OnConfigResults>&& r) {
                  return r.getRes();
                });
          }
          return AccErrorCode::ACC_ERROR_INTERNAL;
        })
        .wait(io_.waitScope);
  }

  // For what hinges on the hub noticing a closed socket (on its own loop thread): waits until the
  // log has the line, for at most ten seconds.
  bool WaitForLog(const std::string& text) {
    // Polls every 5 ms for at most 2000 rounds (10 s). Waiting on the timer of the test's loop
    // keeps that loop turning meanwhile.
    for (int i = 0; i < 2000 && !logs_.Contains(text); ++i) {
      io_.provider->getTimer().afterDelay(5 * kj::MILLISECONDS).wait(io_.waitScope);
    }
    // Checks once more, so a line that arrived during the last delay still counts.
    return logs_.Contains(text);
  }

  // Members are built in declaration order: socket_ needs dir_ before it, and hollis_, built last,
  // is destroyed first, while its socket's directory still exists.
  testing_support::TempDir dir_;
  testing_support::LogCapture logs_;
  kj::AsyncIoContext io_;
  std::string socket_;
  testing::InProcessHollis hollis_;
};

// 21,004,321 is brantle's leading digit 2, then 1,000,000 plus the fixed 4321. A successful
// register adds exactly one metrics entry.
TEST_F(HollisServerTest, RegistersAValidComponent) {
  auto c = Connect();
  Reply r = c->Register("brantle");
  EXPECT_EQ(r.res, AccErrorCode::ACC_SUCCESS);
  EXPECT_EQ(r.sessionId, 21'004'321);
  EXPECT_EQ(server().getComponent(21'004'321).value(), "brantle");
  EXPECT_TRUE(logs_.Contains("Registered component: brantle with sessionId: 21004321"));
  EXPECT_THAT(hollis_.metrics().Calls(), ElementsAre("add:brantle"));
}

TEST_F(HollisServerTest, RefusesNamesThatMayNotRegister) {
  auto c = Connect();
  // Names are compared exactly, with no case folding or trimming: case variants, the empty name,
  // an unknown name and a trailing space are all refused, as is the service's own name. The log
  // line has two spaces after the colon.
  for (std::string name : {"hollis", "Brantle", "BRANTLE", "", "unknown", "brantle "}) {
    SCOPED_TRACE(name);
    Reply r = c->Register(name);
    EXPECT_EQ(r.res, AccErrorCode::ACC_INVALID_INPUT);
    EXPECT_EQ(r.sessionId, 0);
    EXPECT_TRUE(logs_.Contains("attempting to register an invalid component:  " + name));
    // The service's own session stays as the service entered it.
    if (name == "hollis") {
      // A refused register leaves the service's own session at its id of 11,000,000.
      EXPECT_EQ(server().SessionFor(name)->Id, 11'000'000);
    } else {
      // No other refused name leaves a session behind.
      EXPECT_EQ(server().SessionFor(name), nullptr);
    }
  }
  // A refused register never reaches metrics.
  EXPECT_TRUE(hollis_.metrics().Calls().empty());
}

TEST_F(HollisServerTest, NamesWithLineBreaksAreLoggedQuoted) {
  auto c = Connect();
  // This name embeds a line break followed by text shaped like a success line.
  std::string forged = "brantle\nRegistered component: brantle with sessionId: 1";
  EXPECT_EQ(c->Register(forged).res, AccErrorCode::ACC_INVALID_INPUT);
  // The name is logged quoted, with the break escaped, so it stays on the refusal line.
  EXPECT_TRUE(logs_.Contains(
      R"(attempting to register an invalid component:  "brantle\nRegistered component: brantle )"
      R"(with sessionId: 1")"));
  // No log message may begin with the forged success text.
  for (const std::string& m : logs_.Messages()) {
    EXPECT_FALSE(m.starts_with("Registered component: brantle with sessionId: 1")) << m;
  }

  // Command types are quoted the same way, so \r\n shows escaped in the log.
  ASSERT_EQ(c->Register("Ostrel", R"({"CommandTypes":["scan\r\nforged"]})").res,
            AccErrorCode::ACC_SUCCESS);
  EXPECT_TRUE(logs_.Contains(R"(Component Ostrel registered with command: "scan\r\nforged")"));
}

TEST_F(HollisServerTest, NamesCompareByEveryByte) {
  using namespace std::string_literals;
  auto c = Connect();
  // The s suffix keeps the NUL inside each std::string; a plain literal would end at it. Each of
  // these is refused, so names compare by their full length and not as C strings.
  for (std::string name : {"brantle\0x"s, "brantle\0"s, "\0brantle"s}) {
    SCOPED_TRACE(common::log::LogValue(name));
    EXPECT_EQ(c->Register(name).res, AccErrorCode::ACC_INVALID_INPUT);
    EXPECT_EQ(server().SessionFor("brantle"), nullptr);
  }
  // The NUL is logged as \x00 inside the quoted name.
  EXPECT_TRUE(logs_.Contains(R"(attempting to register an invalid component:  "brantle\x00x")"));
}

TEST_F(HollisServerTest, EveryRegistrableNameRegisters) {
  auto c = Connect();
  // All of these names register one after another on a single connection without conflicting with
  // each other.
  for (std::string name : {"brantle", "Ostrel", "Quillon", "bastil", "bastil_darwin",
                           "bastil_linux", "vantor_agent", "test_component"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(c->Register(name).res, AccErrorCode::ACC_SUCCESS);
  }
}

TEST_F(HollisServerTest, RestoreOfTheLiveSessionKeepsItsCallbacks) {
  auto firstCount = std::make_shared<std::atomic<int>>(0);
  auto secondCount = std::make_shared<std::atomic<int>>(0);
  auto first = Connect();
  // The command type "scan" is claimed here; later checks show the restore leaves it with Ostrel.
  Reply r1 = first->Register("Ostrel", R"({"CommandTypes":["scan"]})",
                             ComponentCallbacks::Client(kj::heap<CountingCallbacks>(firstCount)));
  ASSERT_EQ(r1.res, AccErrorCode::ACC_SUCCESS);

  auto second = Connect();
  // The key is spelled "restoreSessionID", which shows member names match regardless of case.
  Reply r2 =
      second->Register("Ostrel", R"({"restoreSessionID":)" + std::to_string(r1.sessionId) + "}",
                       ComponentCallbacks::Client(kj::heap<CountingCallbacks>(secondCount)));
  EXPECT_EQ(r2.res, AccErrorCode::ACC_SUCCESS);
  EXPECT_EQ(r2.sessionId, r1.sessionId);

  // The second connection is still open, so the live session keeps the first connection's
  // callbacks: only firstCount moves.
  EXPECT_EQ(PushConfigVia("Ostrel"), AccErrorCode::ACC_SUCCESS);
  EXPECT_EQ(*firstCount, 1);
  EXPECT_EQ(*secondCount, 0);
  EXPECT_EQ(server().CommandOwner("scan"), "Ostrel");
  // A restore adds no second metrics entry.
  EXPECT_THAT(hollis_.metrics().Calls(), ElementsAre("add:Ostrel"));
}

// A restore naming another id than the live session's is answered with the live id: that is the
// id later calls must carry.
TEST_F(HollisServerTest, RestoreWithAStaleIdAnswersTheLiveId) {
  auto c = Connect();
  Reply live = c->Register("Quillon");
  // 41,234,567 is not the live id, yet the answer is the live id.
  Reply r = c->Register("Quillon", R"({"RestoreSessionID":41234567})");
  EXPECT_EQ(r.res, AccErrorCode::ACC_SUCCESS);
  EXPECT_EQ(r.sessionId, live.sessionId);
  EXPECT_EQ(server().getComponent(live.sessionId).value(), "Quillon");
}

TEST_F(HollisServerTest, RestoreOfAnUnknownIdCreatesASessionWithThatId) {
  auto c = Connect();
  // An id that no session holds is adopted as given (55,555,555), together with the command types.
  Reply r = c->Register("brantle", R"({"RestoreSessionID":55555555,"CommandTypes":["x"]})");
  EXPECT_EQ(r.res, AccErrorCode::ACC_SUCCESS);
  EXPECT_EQ(r.sessionId, 55'555'555);
  EXPECT_EQ(server().getComponent(55'555'555).value(), "brantle");
  EXPECT_EQ(server().CommandOwner("x"), "brantle");
}

TEST_F(HollisServerTest, RestoreIdLengthCountsTheSign) {
  auto c = Connect();
  // "-1234567" is eight characters counting the sign, so it is accepted.
  Reply r = c->Register("bastil", R"({"RestoreSessionID":-1234567})");
  EXPECT_EQ(r.res, AccErrorCode::ACC_SUCCESS);
  EXPECT_EQ(r.sessionId, -1'234'567);

  // These are 3, 7, 9 and 9 characters long once written out, the last counting its sign. Each is
  // refused with ACC_INVALID_INPUT and session id 0.
  for (int32_t bad : {123, 1234567, 123456789, -12345678}) {
    SCOPED_TRACE(bad);
    Reply refused =
        c->Register("bastil_linux", R"({"RestoreSessionID":)" + std::to_string(bad) + "}");
    EXPECT_EQ(refused.res, AccErrorCode::ACC_INVALID_INPUT);
    EXPECT_EQ(refused.sessionId, 0);
    EXPECT_TRUE(logs_.Contains("Attempting to restore an invalid session id:  " +
                               std::to_string(bad) + "  for component:  bastil_linux"));
  }
  // No refused restore leaves a session behind.
  EXPECT_EQ(server().SessionFor("bastil_linux"), nullptr);
}

TEST_F(HollisServerTest, ReRegistrationReplacesTheSession) {
  auto c = Connect();
  Reply first = c->Register("Ostrel", R"({"CommandTypes":["a","b"]})");
  // With the fixed random source both ids are equal; restore gives the first one another id.
  c->Unregister(first.sessionId);
  first = c->Register("Ostrel", R"({"RestoreSessionID":33333333,"CommandTypes":["a","b"]})");
  ASSERT_EQ(first.sessionId, 33'333'333);

  // A register without a restore while a session is live replaces that session. 33,333,333 is
  // removed, a new id is drawn (31,004,321), and the command types become the new list: "a" is
  // released, "b" stays, "c" is added.
  Reply second = c->Register("Ostrel", R"({"CommandTypes":["b","c"]})");
  EXPECT_EQ(second.res, AccErrorCode::ACC_SUCCESS);
  EXPECT_EQ(second.sessionId, 31'004'321);
  EXPECT_TRUE(logs_.Contains(
      "Session already active for component: Ostrel will unregister old sessionId:  33333333"));
  EXPECT_FALSE(server().getComponent(33'333'333).ok());
  EXPECT_EQ(server().getComponent(31'004'321).value(), "Ostrel");
  EXPECT_EQ(server().CommandOwner("a"), std::nullopt);
  EXPECT_EQ(server().CommandOwner("b"), "Ostrel");
  EXPECT_EQ(server().CommandOwner("c"), "Ostrel");
}

TEST_F(HollisServerTest, TwoComponentsCannotClaimOneCommandType) {
  auto c = Connect();
  ASSERT_EQ(c->Register("Ostrel", R"({"CommandTypes":["scan","kill"]})").res,
            AccErrorCode::ACC_SUCCESS);
  // Both "kill" and "scan" belong to Ostrel. Each conflict is logged, and the registration fails
  // whole: "fresh" is not claimed and no Quillon session exists.
  std::string failure =
      c->RegisterFailure("Quillon", R"({"CommandTypes":["fresh","kill","scan"]})");
  // Every type is checked; the last conflict is the one reported.
  EXPECT_THAT(failure, HasSubstr("component already registered for command: scan"));
  EXPECT_TRUE(logs_.Contains("Component Ostrel already registered for command: kill"));
  EXPECT_TRUE(logs_.Contains("Component Ostrel already registered for command: scan"));
  EXPECT_TRUE(logs_.Contains(
      "Error registering commands for component: Quillon error: component already registered for "
      "command: scan"));
  EXPECT_EQ(server().SessionFor("Quillon"), nullptr);
  EXPECT_EQ(server().CommandOwner("fresh"), std::nullopt);
  EXPECT_EQ(server().CommandOwner("kill"), "Ostrel");
}

TEST_F(HollisServerTest, UnregisterReleasesTheCommandTypes) {
  auto c = Connect();
  Reply r = c->Register("Ostrel", R"({"CommandTypes":["scan","kill"]})");
  EXPECT_TRUE(logs_.Contains("Component Ostrel registered with command: scan"));
  c->Unregister(r.sessionId);
  EXPECT_EQ(server().CommandOwner("scan"), std::nullopt);
  EXPECT_EQ(server().CommandOwner("kill"), std::nullopt);
  EXPECT_EQ(server().SessionFor("Ostrel"), nullptr);
  // The lookup fails with a message that names the missing id.
  auto missing = server().getComponent(r.sessionId);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "session does not exist for id 31004321");
  EXPECT_TRUE(logs_.Contains("Unregistering command type: scan for component: Ostrel"));
  EXPECT_TRUE(logs_.Contains("Unregistered component: Ostrel with sessionId: 31004321"));
  // An unregister adds one remove entry to metrics after the add.
  EXPECT_THAT(hollis_.metrics().Calls(), ElementsAre("add:Ostrel", "remove:Ostrel"));

  // The types are free for another component now.
  EXPECT_EQ(c->Register("Quillon", R"({"CommandTypes":["scan"]})").res, AccErrorCode::ACC_SUCCESS);
  EXPECT_EQ(server().CommandOwner("scan"), "Quillon");
}

TEST_F(HollisServerTest, UnregisterOfAnUnknownIdRemovesNothing) {
  auto c = Connect();
  Reply r = c->Register("brantle");
  // 12,345,678 is no session's id. Nothing is removed, yet the unregister still logs and records a
  // metrics removal, both with an empty component name.
  c->Unregister(12'345'678);
  EXPECT_EQ(server().getComponent(r.sessionId).value(), "brantle");
  EXPECT_TRUE(logs_.Contains("Unregistered component:  with sessionId: 12345678"));
  EXPECT_THAT(hollis_.metrics().Calls(), ElementsAre("add:brantle", "remove:"));
}

TEST_F(HollisServerTest, ClosingTheConnectionKeepsTheSession) {
  auto c = Connect();
  Reply r = c->Register("vantor_agent");
  // Closes the socket at once, without waiting for the hub to notice.
  c->Close();
  // A later connection sees the session still there.
  auto other = Connect();
  // Restoring on a new connection answers the same id, so the session outlived its connection.
  Reply again = other->Register("vantor_agent",
                                R"({"RestoreSessionID":)" + std::to_string(r.sessionId) + "}");
  EXPECT_EQ(again.sessionId, r.sessionId);
  EXPECT_EQ(server().getComponent(r.sessionId).value(), "vantor_agent");
}

// A component whose connection dropped reattaches over a new one: its session's callbacks are the
// new connection's from then on, since the old ones can only fail.
TEST_F(HollisServerTest, RestoreAfterTheConnectionClosedTakesTheNewCallbacks) {
  auto firstCount = std::make_shared<std::atomic<int>>(0);
  auto secondCount = std::make_shared<std::atomic<int>>(0);
  auto first = Connect();
  Reply r1 = first->Register("Ostrel", R"({"CommandTypes":["scan"]})",
                             ComponentCallbacks::Client(kj::heap<CountingCallbacks>(firstCount)));
  ASSERT_EQ(r1.res, AccErrorCode::ACC_SUCCESS);
  // The test waits for the hub to log the closed connection before reconnecting. Until then the
  // restore would find the first connection still open and keep its callbacks, as
  // RestoreOfTheLiveSessionKeepsItsCallbacks shows.
  first->Close();
  ASSERT_TRUE(WaitForLog("Connection has been closed"));

  auto second = Connect();
  Reply r2 =
      second->Register("Ostrel", R"({"RestoreSessionID":)" + std::to_string(r1.sessionId) + "}",
                       ComponentCallbacks::Client(kj::heap<CountingCallbacks>(secondCount)));
  EXPECT_EQ(r2.res, AccErrorCode::ACC_SUCCESS);
  EXPECT_EQ(r2.sessionId, r1.sessionId);
  EXPECT_TRUE(logs_.Contains(
      "Reattached component: Ostrel with sessionId: " + std::to_string(r1.sessionId) +
      " to the callbacks of its new connection"));

  // The push now goes through the second connection's callbacks only.
  EXPECT_EQ(PushConfigVia("Ostrel"), AccErrorCode::ACC_SUCCESS);
  EXPECT_EQ(*secondCount, 1);
  EXPECT_EQ(*firstCount, 0);
  // Everything else of the session stays.
  EXPECT_EQ(server().CommandOwner("scan"), "Ostrel");
  EXPECT_THAT(hollis_.metrics().Calls(), ElementsAre("add:Ostrel"));
}

TEST_F(HollisServerTest, AnIdHeldByAnotherSessionCannotBeRestored) {
  auto c = Connect();
  Reply broker = c->Register("brantle");
  ASSERT_EQ(broker.sessionId, 21'004'321);
  // Brantle's live id and the service's own id are both refused for Ostrel. No Ostrel session
  // appears, and both holders keep their ids.
  for (int32_t taken : {21'004'321, 11'000'000}) {
    SCOPED_TRACE(taken);
    Reply r = c->Register("Ostrel", R"({"RestoreSessionID":)" + std::to_string(taken) + "}");
    EXPECT_EQ(r.res, AccErrorCode::ACC_INVALID_INPUT);
    EXPECT_EQ(r.sessionId, 0);
    EXPECT_TRUE(logs_.Contains("Attempting to restore a session id held by another component:  " +
                               std::to_string(taken) + "  for component:  Ostrel"));
    EXPECT_EQ(server().SessionFor("Ostrel"), nullptr);
  }
  EXPECT_EQ(server().getComponent(21'004'321).value(), "brantle");
  EXPECT_EQ(server().getComponent(11'000'000).value(), "hollis");
}

// Restored ids need not begin with their component's id; a new id never takes one in use.
TEST_F(HollisServerTest, ANewIdIsNeverOneInUse) {
  auto c = Connect();
  // Ostrel takes 21,004,321 by restore even though its own ids lead with 3.
  ASSERT_EQ(c->Register("Ostrel", R"({"RestoreSessionID":21004321})").res,
            AccErrorCode::ACC_SUCCESS);
  // The fixed random source can only draw 21004321 for the broker.
  EXPECT_THAT(c->RegisterFailure("brantle", ""),
              HasSubstr("failed to generate sessionId: 21004321 is in use"));
  EXPECT_EQ(server().getComponent(21'004'321).value(), "Ostrel");
}

TEST_F(HollisServerTest, TheServicesOwnSessionCannotBeUnregistered) {
  auto c = Connect();
  // The refusal arrives as an RPC error, is logged, and touches neither the session nor metrics.
  EXPECT_THAT(c->UnregisterFailure(11'000'000),
              HasSubstr("sessionId 11000000 is the service's own and cannot be unregistered"));
  EXPECT_TRUE(logs_.Contains("Refusing to unregister the service's own sessionId: 11000000"));
  EXPECT_EQ(server().getComponent(11'000'000).value(), "hollis");
  EXPECT_TRUE(hollis_.metrics().Calls().empty());
}

TEST_F(HollisServerTest, UndecodableInitContextFailsTheCall) {
  auto c = Connect();
  // Each document fails the call: an unbalanced brace, whitespace only, a top-level array, a
  // string id, a fractional id, 2^32 (too large for 32 bits), a non-list CommandTypes, and a list
  // of numbers. None leaves a session behind.
  for (std::string doc : {"{", "   ", "[1]", R"({"RestoreSessionID":"12345678"})",
                          R"({"RestoreSessionID":1.5})", R"({"RestoreSessionID":4294967296})",
                          R"({"CommandTypes":"scan"})", R"({"CommandTypes":[1]})"}) {
    SCOPED_TRACE(doc);
    EXPECT_THAT(c->RegisterFailure("brantle", doc), HasSubstr("remote exception"));
  }
  EXPECT_EQ(server().SessionFor("brantle"), nullptr);
}

TEST_F(HollisServerTest, DeeplyNestedRestoreIdFailsTheCallAndTheHubAnswersOn) {
  auto c = Connect();
  // 200,000 bytes is past the 65,536 limit, so this document is refused on its size, before any
  // parsing.
  std::string deep = std::string(200'000, '[');
  EXPECT_THAT(c->RegisterFailure("brantle", R"({"RestoreSessionID":)" + deep),
              HasSubstr("remote exception"));
  // Nesting 9,000 deep passes parsing and is refused only when decoded as an integer. The
  // successful register afterwards shows the hub still answers.
  std::string nested = std::string(9'000, '[') + std::string(9'000, ']');
  EXPECT_THAT(c->RegisterFailure("brantle", R"({"RestoreSessionID":)" + nested + "}"),
              HasSubstr("cannot decode array into a 32-bit integer"));
  EXPECT_EQ(c->Register("brantle").res, AccErrorCode::ACC_SUCCESS);
}

TEST(SessionIdTest, IdsHaveEightDigitsLedByTheComponentId) {
  struct Case {
    std::string name;
    int32_t random;
    int32_t id;
  };
  // The random source returns 0 and 8,999,998, the two ends of [0, 8,999,999). The id is the
  // component's digit × 10,000,000 + 1,000,000 + the draw: hollis (digit 1) gives 11,000,000 to
  // 19,999,998.
  const std::vector<Case> cases = {
      {"hollis", 0, 11'000'000},         {"hollis", 8'999'998, 19'999'998},
      {"brantle", 0, 21'000'000},        {"brantle", 8'999'998, 29'999'998},
      {"test_component", 0, 91'000'000}, {"test_component", 8'999'998, 99'999'998},
  };
  testing::NoContentProxyHandler proxy;
  testing::FakeMetricsServer metrics;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t bound = 0;
    HollisServer server("https://x", proxy, metrics, [&c, &bound](int32_t b) {
      bound = b;
      return c.random;
    });
    EXPECT_EQ(server.GenerateSessionId(c.name).value(), c.id);
    // The bound asked for is always 8,999,999, whichever component draws.
    EXPECT_EQ(bound, 8'999'999);
  }
  // Without a random source of its own, bastil's ids still stay in 51,000,000 to 59,999,998 over
  // 100 draws.
  HollisServer server("https://x", proxy, metrics);
  auto unknown = server.GenerateSessionId("nobody");
  ASSERT_FALSE(unknown.ok());
  // A name with no component id fails generation with this message.
  EXPECT_EQ(unknown.error().message(),
            "failed to generate sessionId: no componentId found for: nobody");
  for (int i = 0; i < 100; ++i) {
    int32_t id = server.GenerateSessionId("bastil").value();
    EXPECT_GE(id, 51'000'000);
    EXPECT_LE(id, 59'999'998);
  }
}

TEST(InitContextTest, Decodes) {
  struct Case {
    std::string doc;
    int32_t restore;
    std::vector<std::string> types;
  };
  // "{}" and "null" both give the defaults, and lowercase keys match. Null members give 0 or
  // empty, and a null list element becomes "". Unknown members are ignored. With two case variants
  // of the key, the result here is 2. INT32_MIN decodes.
  const std::vector<Case> cases = {
      {"{}", 0, {}},
      {"null", 0, {}},
      {R"({"RestoreSessionID":21234567,"CommandTypes":["a","b"]})", 21234567, {"a", "b"}},
      {R"({"restoresessionid":-5,"commandtypes":null})", -5, {}},
      {R"({"RestoreSessionID":null,"CommandTypes":["a",null],"Other":{"x":1}})", 0, {"a", ""}},
      {R"({"RESTORESESSIONID":1,"RestoreSessionID":2})", 2, {}},
      {R"({"RestoreSessionID":-2147483648})", -2147483648, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto ctx = DecodeInitContext(c.doc);
    ASSERT_TRUE(ctx.ok()) << ctx.error().message();
    EXPECT_EQ(ctx->RestoreSessionId, c.restore);
    EXPECT_EQ(ctx->CommandTypes, c.types);
  }
}

// Error messages name only the JSON kind found, never the value: "secret text" is not echoed. 1e3
// is refused as a number even though its value is whole.
TEST(InitContextTest, RefusesHostileDocumentsNamingTheKindOnly) {
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {R"({"RestoreSessionID":[[[1]]]})",
       "initContext: RestoreSessionID: cannot decode array into a 32-bit integer"},
      {R"({"RestoreSessionID":{"a":"secret text"}})",
       "initContext: RestoreSessionID: cannot decode object into a 32-bit integer"},
      {R"({"RestoreSessionID":"12345678"})",
       "initContext: RestoreSessionID: cannot decode string into a 32-bit integer"},
      {R"({"RestoreSessionID":1e3})",
       "initContext: RestoreSessionID: cannot decode number into a 32-bit integer"},
      {R"({"RestoreSessionID":)" + std::string(9000, '[') + std::string(9000, ']') + "}",
       "initContext: RestoreSessionID: cannot decode array into a 32-bit integer"},
      {R"({"RestoreSessionID":)" + std::string(20000, '[') + std::string(20000, ']') + "}",
       "invalid JSON: exceeded max depth"},
      {deep, "initContext: 400000 bytes is more than the 65536 allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 40));
    auto ctx = DecodeInitContext(c.doc);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().message(), c.error);
  }
  // The prefix is 18 bytes and the closing "]} is 3, so 65,515 x's make exactly 65,536 bytes.
  // Accepting this document shows the size limit itself is allowed.
  std::string largest = R"({"CommandTypes":[")";
  largest += std::string(kMaxInitContextBytes - largest.size() - 3, 'x') + R"("]})";
  ASSERT_EQ(largest.size(), kMaxInitContextBytes);
  EXPECT_TRUE(DecodeInitContext(largest).ok());
}

}  // namespace
}  // namespace hollis::server
