// The broker's client against a hub on a real unix socket: the real HollisServer where the
// registry matters, a scripted Hollis where the answers must be chosen.

#include "brantle/hollisclient/hollis_client.h"

#include <capnp/rpc-twoparty.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "brantle/hollisclient/broker_hollis_link.h"
#include "brantle/hollisclient/hub_notifier.h"
#include "common/rpc/api.capnp.h"
#include "common/rpc/rpc_text.h"
#include "hollis/listener/unix_listener.h"
#include "hollis/testing/in_process_hollis.h"
#include "hollis/testing/loop_thread.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace brantle::hollisclient {
namespace {

// Only the type is set; every other field stays empty.
CommandStruct CommandOf(const std::string& type) {
  CommandStruct c;
  c.CommandType = type;
  return c;
}

using common::rpc::AccErrorCode;
using common::rpc::ComponentCallbacks;
using common::rpc::Hollis;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Copies by length, so embedded NULs survive into the recorded fields.
std::string Text(capnp::Data::Reader d) {
  return std::string(reinterpret_cast<const char*>(d.begin()), d.size());
}

// What the scripted hub received.
struct Seen {
  // Guards the recorded fields, which the hub's loop thread writes and the test thread reads.
  std::mutex mu;
  std::string registeredName;
  bool hadCallbacks = false;
  std::string initContext;
  int32_t unregisteredId = 0;
  int32_t notifySessionId = 0;
  std::string target, configData, configChecksum, configContext;
  std::string cmdType, cmdData, invocationID, invocationType, destination, parameters, metadata;
  // Once set, calls other than register are taken and never answered.
  std::atomic<bool> silent{false};
};

// A Hollis that answers with the codes a test chooses.
class ScriptedHollisServer final : public Hollis::Server {
 public:
  // `code` is sent as the result of every call, register included.
  ScriptedHollisServer(std::shared_ptr<Seen> seen, uint16_t code) : seen_(seen), code_(code) {}

  // register_ never checks `silent`, so a new registration still succeeds while the other calls
  // hang.
  kj::Promise<void> register_(RegisterContext context) override {
    auto p = context.getParams();
    std::lock_guard lock(seen_->mu);
    seen_->registeredName = common::rpc::TextToString(p.getComponentName());
    seen_->hadCallbacks = p.hasCallbacks();
    seen_->initContext = Text(p.getInitContext());
    // A fixed session id lets tests check that notifications and Unregister send back the answered
    // one.
    context.getResults().setSessionId(27'000'001);
    context.getResults().setRes(static_cast<AccErrorCode>(code_));
    return kj::READY_NOW;
  }
  kj::Promise<void> unregister(UnregisterContext context) override {
    // kj::NEVER_DONE leaves the call unanswered for good, so only the client's deadline can end
    // it.
    if (seen_->silent) return kj::NEVER_DONE;
    std::lock_guard lock(seen_->mu);
    seen_->unregisteredId = context.getParams().getSessionId();
    return kj::READY_NOW;
  }
  kj::Promise<void> notifyConfig(NotifyConfigContext context) override {
    if (seen_->silent) return kj::NEVER_DONE;
    auto p = context.getParams();
    std::lock_guard lock(seen_->mu);
    seen_->notifySessionId = p.getSessionId();
    seen_->target = common::rpc::TextToString(p.getTargetComponent());
    seen_->configData = Text(p.getConfigData());
    seen_->configChecksum = Text(p.getConfigChecksum());
    seen_->configContext = Text(p.getConfigRequestContext());
    context.getResults().setRes(static_cast<AccErrorCode>(code_));
    return kj::READY_NOW;
  }
  kj::Promise<void> notifyCommand(NotifyCommandContext context) override {
    if (seen_->silent) return kj::NEVER_DONE;
    auto p = context.getParams();
    auto c = p.getCommand();
    std::lock_guard lock(seen_->mu);
    seen_->notifySessionId = p.getSessionId();
    seen_->cmdType = common::rpc::TextToString(c.getCmdType());
    seen_->cmdData = Text(c.getCmdData());
    seen_->invocationID = common::rpc::TextToString(c.getInvocationID());
    seen_->invocationType = common::rpc::TextToString(c.getInvocationType());
    seen_->destination = common::rpc::TextToString(c.getDestination());
    seen_->parameters = common::rpc::TextToString(c.getParameters());
    seen_->metadata = common::rpc::TextToString(c.getMetadata());
    context.getResults().setRes(static_cast<AccErrorCode>(code_));
    return kj::READY_NOW;
  }

 private:
  std::shared_ptr<Seen> seen_;
  uint16_t code_;
};

class ScriptedHollis {
 public:
  // The listener is created on the test thread so a failure shows as a test failure; its
  // descriptor is then handed to the loop thread, which owns every KJ object from then on.
  ScriptedHollis(const std::string& socket, uint16_t code) : seen(std::make_shared<Seen>()) {
    auto fd = hollis::listener::createUnixSocketListener(socket);
    EXPECT_TRUE(fd.ok());
    // release gives up ownership, so wrapListenSocketFd with TAKE_OWNERSHIP becomes the only
    // closer.
    int raw = fd->release();
    loop_.Run([this, raw, code]() {
      listener_ = loop_.io().lowLevelProvider->wrapListenSocketFd(
          raw, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
      server_ = kj::heap<capnp::TwoPartyServer>(kj::heap<ScriptedHollisServer>(seen, code));
      // eagerlyEvaluate keeps the accept loop running though nothing waits on the promise.
      listening_ = server_->listen(*listener_).eagerlyEvaluate(nullptr);
    });
  }
  // The KJ objects belong to the loop thread, so they are dropped there, in reverse of their
  // creation: stop accepting, then the server, then the listener.
  ~ScriptedHollis() {
    loop_.Run([this]() {
      listening_ = nullptr;
      server_ = nullptr;
      listener_ = nullptr;
    });
  }

  std::shared_ptr<Seen> seen;

 private:
  // Declared before the KJ members, so it is destroyed after them.
  hollis::testing::LoopThread loop_;
  kj::Own<kj::ConnectionReceiver> listener_;
  kj::Own<capnp::TwoPartyServer> server_;
  // Empty until the loop thread sets it.
  kj::Promise<void> listening_{nullptr};
};

class HollisClientTest : public ::testing::Test {
 protected:
  // The socket lives under dir_, a member built anew for each test.
  std::string Socket() const { return (dir_.path() / "h.sock").string(); }

  testing_support::TempDir dir_;
  testing_support::LogCapture logs_;
  std::stop_source root_;
};

// Walks all six known codes, checking message, identity and that the identity survives wrapping,
// then codes outside the table.
TEST(ResultCodeTest, MapsEveryCode) {
  EXPECT_TRUE(ResultCodeToError(0).ok());
  const char* ids[] = {kAccErrorTimeout,      kAccErrorInternal,   kAccErrorExternal,
                       kAccErrorInvalidInput, kAccErrorNotAllowed, kAccErrorNotConnected};
  const char* texts[] = {"accErrorTimeout", "accErrorInternal",   "accErrorExternal",
                         "accInvalidInput", "accErrorNotAllowed", "accErrorNotConnected"};
  for (uint16_t code = 1; code <= 6; ++code) {
    common::Status s = ResultCodeToError(code);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), texts[code - 1]);
    EXPECT_TRUE(s.error().Is(ids[code - 1]));
    common::Error wrapped = common::Error::Wrap("outer: " + s.error().message(), s.error());
    EXPECT_TRUE(wrapped.Is(ids[code - 1]));
  }
  // Just past the table, a middle value and the uint16_t maximum all give the unknown-code text
  // with an empty identity.
  for (uint16_t code : {7, 100, 65535}) {
    common::Status s = ResultCodeToError(code);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(),
              "unhandled error in Hollis client, unknown RPC error code: " + std::to_string(code));
    EXPECT_TRUE(s.error().id().empty());
  }
}

// The cause's identity survives next to kAccErrorNotConnected, and the message joins their texts.
TEST(ResultCodeTest, NotConnectedKeepsBothIdentities) {
  common::Error cause = common::Error::WithId("dial", "no socket");
  common::Error e = NotConnected(cause);
  EXPECT_EQ(e.message(), "accErrorNotConnected: no socket");
  EXPECT_TRUE(e.Is(kAccErrorNotConnected));
  EXPECT_TRUE(e.Is("dial"));
}

// With nothing at the path connect fails with ENOENT; the message carries the whole dial chain and
// no session id is set.
TEST_F(HollisClientTest, RegisterWithoutHollisIsNotConnected) {
  HollisClient client("brantle", root_.get_token(), Socket());
  common::Status s = client.Register(nullptr, "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "accErrorNotConnected: connect: unable to dial uds: dial unix " +
                                     Socket() + ": connect: No such file or directory");
  EXPECT_TRUE(s.error().Is(kAccErrorNotConnected));
  EXPECT_EQ(client.SessionId(), 0);
}

// Both bounds at 100 ms, so deadline tests end quickly instead of waiting out the 30 s default.
constexpr HollisCallTimeouts kShortTimeouts{std::chrono::milliseconds(100),
                                            std::chrono::milliseconds(100)};

// A socket that takes connections into its backlog and never serves them.
class SilentSocket {
 public:
  // Listens but never accepts: the kernel queues the client's connection in the backlog, so
  // connect succeeds and only the answer is missing.
  explicit SilentSocket(const std::string& path) {
    auto fd = hollis::listener::createUnixSocketListener(path);
    EXPECT_TRUE(fd.ok());
    if (fd.ok()) fd_ = kj::mv(*fd);
  }

 private:
  // Held open for the whole test; closing it would make connect fail instead of wait.
  kj::AutoCloseFd fd_;
};

// Register reaches the call bound because neither the bootstrap nor the register answer ever
// comes.
TEST_F(HollisClientTest, RegisterWithASilentHubMeetsItsDeadline) {
  SilentSocket hub(Socket());
  HollisClient client("brantle", root_.get_token(), Socket(), kShortTimeouts);
  common::Status s = client.Register(nullptr, "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "accErrorNotConnected: context deadline exceeded");
  EXPECT_TRUE(s.error().Is(kAccErrorNotConnected));
  // The connection was dropped: later calls fail at once rather than wait on it.
  EXPECT_EQ(client.NotifyConfig("Quillon", "", "", "").error().message(),
            "accErrorNotConnected: invalid RPC client");
}

// One iteration per kind of call, each with a fresh hub and client on the same path.
TEST_F(HollisClientTest, NotificationsAndUnregisterToAHubGoneSilentMeetTheirDeadlines) {
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    // Removes any socket file an earlier iteration left at the path, so the new hub can listen
    // there.
    std::filesystem::remove(Socket());
    ScriptedHollis hub(Socket(), 0);
    HollisClient client("brantle", root_.get_token(), Socket(), kShortTimeouts);
    ASSERT_TRUE(client.Register(nullptr, "").ok());
    // From here on, every call but register hangs on the hub.
    hub.seen->silent = true;
    if (call == 0) {
      EXPECT_EQ(client.NotifyConfig("Quillon", "d", "s", "").error().message(),
                "accErrorNotConnected: context deadline exceeded");
    } else if (call == 1) {
      common::Status s = client.NotifyCommand(CommandOf("scan"));
      EXPECT_EQ(s.error().message(), "accErrorNotConnected: context deadline exceeded");
      EXPECT_TRUE(s.error().Is(kAccErrorNotConnected));
    } else {
      // Unregister does not race the stop, so only its own 100 ms bound ends it.
      root_.request_stop();  // as at the broker's stop
      client.Unregister();
      // Unregister returns nothing, so the deadline shows only in the log.
      EXPECT_TRUE(logs_.Contains("accErrorNotConnected: context deadline exceeded"));
    }
  }
}

// The hub answers registrations but not notifications, so the notifier's single retry fails the
// same way as the first attempt.
TEST_F(HollisClientTest, NotifierRetriesOnceAfterADeadline) {
  ScriptedHollis hub(Socket(), 0);
  HollisClient client("brantle", root_.get_token(), Socket(), kShortTimeouts);
  HubNotifier notifier(client);
  ASSERT_TRUE(client.Register(nullptr, "").ok());
  hub.seen->silent = true;
  common::Status s = notifier.NotifyCommand(false, CommandOf("scan"));
  ASSERT_FALSE(s.ok());
  // The retry registered anew (answered) and met the deadline again on the notification.
  EXPECT_EQ(s.error().message(),
            "error notifying hollis for command scan: accErrorNotConnected: context deadline "
            "exceeded");
}

// Against the real hub, so the session registry itself shows the effect of each call.
TEST_F(HollisClientTest, RegistersAndUnregistersWithHollis) {
  hollis::testing::InProcessHollis hub(Socket());
  HollisClient client("brantle", root_.get_token(), Socket());
  ASSERT_TRUE(client.Register(std::make_shared<CallbackHandlersImpl>(), "").ok());
  int32_t id = client.SessionId();
  // The hub chooses the id; only its bounds are checked.
  EXPECT_GE(id, 21'000'000);
  EXPECT_LE(id, 29'999'998);
  EXPECT_EQ(hub.server().getComponent(id).value(), "brantle");
  EXPECT_TRUE(logs_.Contains("Register the client with Hollis Server"));

  client.Unregister();
  EXPECT_TRUE(logs_.Contains("Client: Unregistering " + std::to_string(id) + " brantle"));
  // The session ended on the hub too, not only in the client.
  EXPECT_EQ(hub.server().SessionFor("brantle"), nullptr);

  // The client is unusable until it registers again.
  common::Status s = client.NotifyConfig("Ostrel", "[]", "[]", "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "accErrorNotConnected: invalid RPC client");
  EXPECT_TRUE(s.error().Is(kAccErrorNotConnected));
}

// A hub restart on the same path: the second Register must dial the new listener rather than reuse
// the dead stream.
TEST_F(HollisClientTest, EveryRegisterConnectsAnew) {
  auto hub = std::make_unique<hollis::testing::InProcessHollis>(Socket());
  HollisClient client("brantle", root_.get_token(), Socket());
  ASSERT_TRUE(client.Register(nullptr, "").ok());
  int32_t first = client.SessionId();

  // Hollis restarts: the old connection is dead, a new registration dials again.
  hub.reset();
  // Register's Connect drops the dead connection first, then dials this one.
  hub = std::make_unique<hollis::testing::InProcessHollis>(Socket());
  ASSERT_TRUE(client.Register(nullptr, "").ok());
  int32_t second = client.SessionId();
  EXPECT_EQ(hub->server().getComponent(second).value(), "brantle");
  EXPECT_EQ(logs_.Count("Register the client with Hollis Server"), 2);
  // The first registration was answered too.
  EXPECT_NE(first, 0);
}

// With no connection Unregister only logs and sends nothing.
TEST_F(HollisClientTest, UnregisterBeforeRegisterOnlyLogs) {
  HollisClient client("brantle", root_.get_token(), Socket());
  client.Unregister();
  EXPECT_TRUE(logs_.Contains("Unregister called on invalid RPC client"));
  EXPECT_FALSE(logs_.Contains("Client: Unregistering"));
}

// Both notifications fail without any dial, since Connect was never called.
TEST_F(HollisClientTest, NotificationsBeforeRegisterAreNotConnected) {
  HollisClient client("brantle", root_.get_token(), Socket());
  common::Status config = client.NotifyConfig("Ostrel", "a", "b", "");
  common::Status command = client.NotifyCommand(CommandOf("scan"));
  for (const common::Status* s : {&config, &command}) {
    ASSERT_FALSE(s->ok());
    EXPECT_EQ(s->error().message(), "accErrorNotConnected: invalid RPC client");
  }
}

// Code 7 is outside the table: the error has no identity, so it is not taken for a transport
// failure.
TEST_F(HollisClientTest, UnknownResultCodeIsReportedWithItsNumber) {
  ScriptedHollis hub(Socket(), 7);
  HollisClient client("brantle", root_.get_token(), Socket());
  common::Status s = client.Register(nullptr, "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "unhandled error in Hollis client, unknown RPC error code: 7");
  EXPECT_FALSE(s.error().Is(kAccErrorNotConnected));
  // The answer's session id is kept even so.
  EXPECT_EQ(client.SessionId(), 27'000'001);
}

// Every field of every call is checked on the hub's side, so a field dropped, swapped or cut short
// would show.
TEST_F(HollisClientTest, CallsCarryTheirFields) {
  ScriptedHollis hub(Socket(), 0);
  HollisClient client("brantle", root_.get_token(), Socket());
  ASSERT_TRUE(client.Register(std::make_shared<CallbackHandlersImpl>(), "ctx").ok());
  {
    std::lock_guard lock(hub.seen->mu);
    EXPECT_EQ(hub.seen->registeredName, "brantle");
    EXPECT_TRUE(hub.seen->hadCallbacks);
    EXPECT_EQ(hub.seen->initContext, "ctx");
  }
  // A component name with an embedded NUL arrives whole, so text fields travel by length, not as C
  // strings.
  ASSERT_TRUE(client.NotifyConfig(std::string("Quillon\0x", 9), "data", "sum", "").ok());
  {
    std::lock_guard lock(hub.seen->mu);
    EXPECT_EQ(hub.seen->notifySessionId, 27'000'001);
    EXPECT_EQ(hub.seen->target, std::string("Quillon\0x", 9));
    EXPECT_EQ(hub.seen->configData, "data");
    EXPECT_EQ(hub.seen->configChecksum, "sum");
    EXPECT_EQ(hub.seen->configContext, "");
  }
  // Each field carries a NUL followed by its own suffix, so a cut or a swap between fields would
  // be caught.
  ASSERT_TRUE(client
                  .NotifyCommand(CommandStruct{.CommandType = std::string("scan\0a", 6),
                                               .CommandData = std::string("\0\1", 2),
                                               .InvocationId = std::string("inv-1\0b", 7),
                                               .InvocationType = std::string("manual\0c", 8),
                                               .Destination = std::string("Quillon\0d", 9),
                                               .Parameters = std::string("p\0e", 3),
                                               .Metadata = std::string("m\0f", 3)})
                  .ok());
  {
    std::lock_guard lock(hub.seen->mu);
    EXPECT_EQ(hub.seen->cmdType, std::string("scan\0a", 6));
    EXPECT_EQ(hub.seen->cmdData, std::string("\0\1", 2));
    EXPECT_EQ(hub.seen->invocationID, std::string("inv-1\0b", 7));
    EXPECT_EQ(hub.seen->invocationType, std::string("manual\0c", 8));
    EXPECT_EQ(hub.seen->destination, std::string("Quillon\0d", 9));
    EXPECT_EQ(hub.seen->parameters, std::string("p\0e", 3));
    EXPECT_EQ(hub.seen->metadata, std::string("m\0f", 3));
  }
  client.Unregister();
  std::lock_guard lock(hub.seen->mu);
  // Unregister sends back the session id from the registration answer.
  EXPECT_EQ(hub.seen->unregisteredId, 27'000'001);
}

// Code 2 applies to register as well, so Register fails, yet the connection stays.
TEST_F(HollisClientTest, ResultCodesOfNotificationsBecomeErrors) {
  ScriptedHollis hub(Socket(), 2);
  HollisClient client("brantle", root_.get_token(), Socket());
  (void)client.Register(nullptr, "");
  // The notification is still sent over that connection and fails with the hub's code, not as not
  // connected.
  common::Status s = client.NotifyConfig("Quillon", "d", "c", "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "accErrorInternal");
  EXPECT_TRUE(s.error().Is(kAccErrorInternal));
}

// A hub that goes away after registration: the client still holds the capability, so the next call
// is sent and fails in transport.
TEST_F(HollisClientTest, LostConnectionIsNotConnected) {
  auto hub = std::make_unique<hollis::testing::InProcessHollis>(Socket());
  HollisClient client("brantle", root_.get_token(), Socket());
  ASSERT_TRUE(client.Register(nullptr, "").ok());
  // Stops the hub while the client still holds a connection to it.
  hub->Stop();
  common::Status s = client.NotifyCommand(CommandOf("scan"));
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), StartsWith("accErrorNotConnected: "));
  EXPECT_TRUE(s.error().Is(kAccErrorNotConnected));
  // The KJ exception's description is kept as the cause under the not-connected wrapper.
  ASSERT_NE(s.error().cause(), nullptr);
}

// The root token is stopped after a successful registration.
TEST_F(HollisClientTest, StoppedContextFailsCallsButNotUnregister) {
  hollis::testing::InProcessHollis hub(Socket());
  HollisClient client("brantle", root_.get_token(), Socket());
  ASSERT_TRUE(client.Register(nullptr, "").ok());
  int32_t id = client.SessionId();
  // From here on the cancel promise is fulfilled, so any guarded call loses its race at once.
  root_.request_stop();

  common::Status s = client.NotifyConfig("Ostrel", "d", "c", "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "accErrorNotConnected: context canceled");
  // Register checks the token before dialling, so no new connection is made.
  common::Status r = client.Register(nullptr, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "accErrorNotConnected: context canceled");

  // The broker unregisters after it cancelled its root context: the session must still end.
  client.Unregister();
  // The session is gone on the hub, so Unregister went through despite the stop.
  EXPECT_FALSE(hub.server().getComponent(id).ok());
}

// Pushes come from the hub's side through the callbacks capability the client sent when it
// registered.
TEST_F(HollisClientTest, CallbacksServeHollisPushes) {
  hollis::testing::InProcessHollis hub(Socket());
  HollisClient client("brantle", root_.get_token(), Socket());
  auto handlers = std::make_shared<CallbackHandlersImpl>();
  std::string got;
  // Records what arrived, joined by "|", and refuses the data "bad".
  handlers->OnConfigF = [&got](const std::string& d, const std::string& c,
                               const std::string& r) -> common::Status {
    got = d + "|" + c + "|" + r;
    if (d == "bad") return common::Error("refused");
    return common::Status::Ok();
  };
  ASSERT_TRUE(client.Register(handlers, "").ok());

  // Sends one configuration from the hub through the stored callbacks capability and returns the
  // code the client answers.
  auto pushConfig = [&hub](const std::string& data) {
    return hub.loop().Run([&hub, data]() -> kj::Promise<AccErrorCode> {
      auto session = hub.server().SessionFor("brantle");
      KJ_IF_MAYBE (cb, session->Callbacks) {
        auto request = cb->onConfigRequest();
        request.setConfigData(
            capnp::Data::Reader(reinterpret_cast<const kj::byte*>(data.data()), data.size()));
        request.setConfigChecksum(capnp::Data::Reader(reinterpret_cast<const kj::byte*>("s"), 1));
        return request.send().then(
            [](capnp::Response<ComponentCallbacks::OnConfigResults>&& r) { return r.getRes(); });
      }
      // Returned only when the session holds no callbacks, a code the client's handler path never
      // gives.
      return AccErrorCode::ACC_ERROR_TIMEOUT;
    });
  };
  EXPECT_EQ(pushConfig("cfg"), AccErrorCode::ACC_SUCCESS);
  // No request context was set, so the third part is empty.
  EXPECT_EQ(got, "cfg|s|");
  // The handler's error reaches hollis as ACC_ERROR_INTERNAL.
  EXPECT_EQ(pushConfig("bad"), AccErrorCode::ACC_ERROR_INTERNAL);

  // Calls onCommand and turns either outcome into text, so the exception's description can be
  // checked.
  std::string commandFailure = hub.loop().Run([&hub]() -> kj::Promise<std::string> {
    auto session = hub.server().SessionFor("brantle");
    KJ_IF_MAYBE (cb, session->Callbacks) {
      return cb->onCommandRequest().send().then(
          [](auto&&) { return std::string("answered"); },
          [](kj::Exception&& e) { return std::string(e.getDescription().cStr()); });
    }
    return std::string("no callbacks");
  });
  EXPECT_THAT(commandFailure, HasSubstr("onCommand is not implemented by this client"));
}

// Handlers are sent, but OnConfigF is empty.
TEST_F(HollisClientTest, ConfigWithoutAHandlerIsNotTaken) {
  hollis::testing::InProcessHollis hub(Socket());
  HollisClient client("brantle", root_.get_token(), Socket());
  ASSERT_TRUE(client.Register(std::make_shared<CallbackHandlersImpl>(), "").ok());
  AccErrorCode res = hub.loop().Run([&hub]() -> kj::Promise<AccErrorCode> {
    auto session = hub.server().SessionFor("brantle");
    KJ_IF_MAYBE (cb, session->Callbacks) {
      return cb->onConfigRequest().send().then(
          [](capnp::Response<ComponentCallbacks::OnConfigResults>&& r) { return r.getRes(); });
    }
    return AccErrorCode::ACC_ERROR_TIMEOUT;
  });
  // Without a handler the push is refused rather than answered with success.
  EXPECT_EQ(res, AccErrorCode::ACC_ERROR_INTERNAL);
}

// The notifier against the real hub: a configuration for a component without a session is
// refused as internal, logged once per run of identical failures, and needs no new registration.
TEST_F(HollisClientTest, NotifierReportsATargetWithoutASessionOnce) {
  // The broker's full link against the real hub.
  hollis::testing::InProcessHollis hub(Socket());
  common::RealClock clock;
  // No BeginPass is ever called, so the budgeted notifier passes every notification straight
  // through.
  BrokerHollisLink link(root_.get_token(), Socket(), clock);
  ASSERT_TRUE(link.Register().ok());
  int32_t first = link.Client().SessionId();

  // The same configuration twice, for a component that has no session on the hub.
  link.Notifier().NotifyConfig("Ostrel", "cfg", std::string(32, '\0'), false);
  link.Notifier().NotifyConfig("Ostrel", "cfg", std::string(32, '\0'), false);
  // A refused configuration keeps the connection, so the session id is unchanged.
  EXPECT_EQ(link.Client().SessionId(), first);
  EXPECT_EQ(logs_.Count("Register the client with Hollis Server"), 1);
  EXPECT_EQ(logs_.Count("BRX: Error notifying hollis for component Ostrel on config change, err: "
                        "accErrorInternal"),
            1);
}

// A broker started before hollis: registration fails, the first notification registers.
TEST_F(HollisClientTest, BrokerStartedBeforeHollisRecoversThroughTheNotifier) {
  // The link is built while nothing listens at the socket path.
  common::RealClock clock;
  BrokerHollisLink link(root_.get_token(), Socket(), clock);
  // Registration fails with a dial error, as hollis is not up yet.
  ASSERT_FALSE(link.Register().ok());

  // Hollis comes up after the broker's failed registration.
  hollis::testing::InProcessHollis hub(Socket());
  // Passes straight through the budgeted notifier, since no pass has begun.
  common::Status s = link.Notifier().NotifyCommand(false, CommandOf("scan"));
  // Hollis registered the broker; no component serves the command type.
  EXPECT_NE(hub.server().SessionFor("brantle"), nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), StartsWith("error notifying hollis for command scan: "));
}

}  // namespace
}  // namespace brantle::hollisclient
