/*
 * Gives tests the component side of the hub. A connection dials the unix socket and makes Register
 * and Unregister calls that block on the test's own event loop. A callbacks server records each
 * onConfig and onCommand into a shared CallbackLog. The log answers each call with its current
 * answer code, either at once or, while held, only after Release; WhenCalls waiters are fulfilled
 * as calls arrive. DataOf and TextOf build Cap'n Proto readers that point into the given string,
 * so that string must outlive the reader.
 */
#include "hollis/testing/test_component.h"

namespace hollis::testing {
namespace {

using common::rpc::AccErrorCode;
using common::rpc::ComponentCallbacks;

class Callbacks final : public ComponentCallbacks::Server {
 public:
  explicit Callbacks(std::shared_ptr<CallbackLog> log) : log_(std::move(log)) {}

  kj::Promise<void> onConfig(OnConfigContext context) override {
    auto params = context.getParams();
    ReceivedCall call;
    call.kind = "config";
    call.configData = StringOf(params.getConfigData());
    call.configChecksum = StringOf(params.getConfigChecksum());
    call.configRequestContext = StringOf(params.getConfigRequestContext());
    // The result is set only when the log's promise resolves, so a held call leaves the hub's
    // onConfig request unanswered until Release.
    return log_->Record(std::move(call)).then([context](AccErrorCode res) mutable {
      context.getResults().setRes(res);
    });
  }

  kj::Promise<void> onCommand(OnCommandContext context) override {
    auto command = context.getParams().getCommand();
    ReceivedCall call;
    call.kind = "command";
    call.cmdType = StringOf(command.getCmdType());
    call.cmdData = StringOf(command.getCmdData());
    call.invocationID = StringOf(command.getInvocationID());
    call.invocationType = StringOf(command.getInvocationType());
    call.destination = StringOf(command.getDestination());
    call.parameters = StringOf(command.getParameters());
    call.metadata = StringOf(command.getMetadata());
    return log_->Record(std::move(call)).then([context](AccErrorCode res) mutable {
      context.getResults().setRes(res);
    });
  }

 private:
  std::shared_ptr<CallbackLog> log_;
};

}  // namespace

kj::Promise<void> CallbackLog::WhenCalls(std::size_t n) {
  // When enough calls have already arrived, the promise is ready at once. Otherwise Record fulfils
  // it later; e.g. WhenCalls(2) after one call resolves on the second.
  if (calls_.size() >= n) return kj::READY_NOW;
  auto paf = kj::newPromiseAndFulfiller<void>();
  waiters_.emplace_back(n, kj::mv(paf.fulfiller));
  return kj::mv(paf.promise);
}

void CallbackLog::Release() {
  // The list is moved out and then cleared before fulfilling, so held() reads zero afterwards and
  // any call held later waits for the next Release.
  auto held = kj::mv(held_);
  held_.clear();
  for (auto& f : held) f->fulfill();
}

kj::Promise<AccErrorCode> CallbackLog::Record(ReceivedCall call) {
  calls_.push_back(std::move(call));
  ++inFlight_;
  if (inFlight_ > maxInFlight_) maxInFlight_ = inFlight_;
  // Fulfilled waiters are set to null rather than erased, so later calls skip them and the list
  // only grows.
  for (auto& [n, fulfiller] : waiters_) {
    if (fulfiller && calls_.size() >= n) {
      fulfiller->fulfill();
      fulfiller = nullptr;
    }
  }
  kj::Promise<void> answered = kj::READY_NOW;
  if (hold_) {
    auto paf = kj::newPromiseAndFulfiller<void>();
    held_.push_back(kj::mv(paf.fulfiller));
    answered = kj::mv(paf.promise);
  }
  // inFlight_ drops only when the answer goes out. With Hold(true), three calls before a Release
  // leave maxInFlight at 3.
  return answered.then([this]() {
    --inFlight_;
    // answer_ is read at answer time, so a SetAnswer made before Release also changes the answer
    // of calls already held.
    return answer_;
  });
}

common::rpc::ComponentCallbacks::Client RecordingCallbacks(std::shared_ptr<CallbackLog> log) {
  return kj::heap<Callbacks>(std::move(log));
}

ComponentConnection::ComponentConnection(kj::AsyncIoContext& io, const std::string& socket)
    : io_(io) {
  // Both steps wait on the caller's wait scope, so the constructor must run on the thread that
  // owns `io`.
  auto address =
      io.provider->getNetwork().parseAddress(kj::str("unix:", socket.c_str())).wait(io.waitScope);
  stream_ = address->connect().wait(io.waitScope);
  rpc_ = kj::heap<capnp::TwoPartyClient>(*stream_);
  hollis_ = rpc_->bootstrap().castAs<common::rpc::Hollis>();
}

ComponentConnection::Registration ComponentConnection::Register(
    const std::string& name, const std::string& initContext,
    kj::Maybe<common::rpc::ComponentCallbacks::Client> callbacks) {
  auto request = hollis_.registerRequest();
  request.setComponentName(TextOf(name));
  KJ_IF_MAYBE (cb, callbacks) {
    request.setCallbacks(*cb);
  }
  request.setInitContext(DataOf(initContext));
  // Waiting on the test's loop lets it serve this component's callbacks while the reply is
  // pending.
  auto response = request.send().wait(io_.waitScope);
  return {response.getSessionId(), response.getRes()};
}

void ComponentConnection::Unregister(int32_t id) {
  auto request = hollis_.unregisterRequest();
  request.setSessionId(id);
  request.send().wait(io_.waitScope);
}

// The capability goes first, then the RPC system, then the stream. The TwoPartyClient holds a
// reference to *stream_, so the stream must outlive it.
void ComponentConnection::Close() {
  hollis_ = nullptr;
  rpc_ = nullptr;
  stream_ = nullptr;
}

capnp::Data::Reader DataOf(const std::string& bytes) {
  return capnp::Data::Reader(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size());
}

capnp::Text::Reader TextOf(const std::string& text) {
  return capnp::Text::Reader(text.c_str(), text.size());
}

std::string StringOf(capnp::Data::Reader data) {
  return std::string(reinterpret_cast<const char*>(data.begin()), data.size());
}

std::string StringOf(capnp::Text::Reader text) { return std::string(text.begin(), text.size()); }

}  // namespace hollis::testing
