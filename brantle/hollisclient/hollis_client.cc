/*
 * Makes every call to hollis on a KJ event loop that runs on a thread of its own: public methods
 * hop onto that loop through executeSync under a mutex and block until the promise they start
 * settles. Connect dials the unix socket and keeps the stream, the two-party RPC client and the
 * bootstrap capability in the thread-owned Loop; Register connects anew each time, and
 * notifications fail as not connected while no capability is held. Each call races a timer that
 * drops the connection when it fires and, except Unregister, a forked promise fulfilled by the
 * stop token's callback. Transport failures come back wrapped by NotConnected, the hub's result
 * codes through ResultCodeToError.
 */
#include "brantle/hollisclient/hollis_client.h"

#include <capnp/rpc-twoparty.h>
#include <fmt/format.h>
#include <kj/async-io.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string_view>

#include "common/log/logger.h"
#include "common/rpc/api.capnp.h"
#include "common/rpc/rpc_text.h"

namespace brantle::hollisclient {
namespace {

using common::rpc::AccErrorCode;
using common::rpc::ComponentCallbacks;
using common::rpc::Hollis;

// Used both as text and as identity, so the full messages read "accErrorNotConnected: context
// canceled" and "accErrorNotConnected: context deadline exceeded".
constexpr char kContextCanceled[] = "context canceled";
constexpr char kDeadlineExceeded[] = "context deadline exceeded";

// The reader only points into `s`; it is handed straight to a request setter, while `s` is still
// alive.
capnp::Data::Reader Bytes(const std::string& s) {
  return capnp::Data::Reader(reinterpret_cast<const kj::byte*>(s.data()), s.size());
}

// Copies the bytes by length, embedded NULs included.
std::string Text(capnp::Data::Reader d) {
  return std::string(reinterpret_cast<const char*>(d.begin()), d.size());
}

// Only the exception's description is kept; its type and source location are dropped.
common::Error FromException(const kj::Exception& e) {
  return common::Error(e.getDescription().cStr());
}

// Serves hollis's pushes to the broker on the client's RPC thread.
class CallbacksServer final : public ComponentCallbacks::Server {
 public:
  // The shared_ptr keeps the handlers alive for as long as hollis holds this capability, even
  // after the caller drops its own copy.
  explicit CallbacksServer(std::shared_ptr<CallbackHandlersImpl> handlers)
      : handlers_(std::move(handlers)) {}

  kj::Promise<void> onConfig(OnConfigContext context) override {
    auto params = context.getParams();
    std::string data = Text(params.getConfigData());
    std::string checksum = Text(params.getConfigChecksum());
    std::string requestContext = Text(params.getConfigRequestContext());
    // Without a handler the configuration is not taken: answer with a failure, not success.
    bool ok = false;
    // The handler runs synchronously on the loop thread, so while it runs no other call to hollis
    // makes progress; any error it returns becomes ACC_ERROR_INTERNAL, whatever its identity.
    if (handlers_->OnConfigF) ok = handlers_->OnConfigF(data, checksum, requestContext).ok();
    context.getResults().setRes(ok ? AccErrorCode::ACC_SUCCESS : AccErrorCode::ACC_ERROR_INTERNAL);
    return kj::READY_NOW;
  }

  // Every pushed command is rejected with an UNIMPLEMENTED exception, which hollis sees as a
  // failed call rather than as a result code; OnCommandF is never consulted.
  kj::Promise<void> onCommand(OnCommandContext) override {
    return kj::Exception(kj::Exception::Type::UNIMPLEMENTED, __FILE__, __LINE__,
                         kj::heapString("onCommand is not implemented by this client"));
  }

 private:
  std::shared_ptr<CallbackHandlersImpl> handlers_;
};

}  // namespace

// Codes 1 to 6 index kTexts, whose entry is both message and identity: code 2 gives
// "accErrorInternal" that Is(kAccErrorInternal). Slot 0 stays null because success returns before
// the lookup.
common::Status ResultCodeToError(uint16_t code) {
  static const char* const kTexts[] = {nullptr,
                                       kAccErrorTimeout,
                                       kAccErrorInternal,
                                       kAccErrorExternal,
                                       kAccErrorInvalidInput,
                                       kAccErrorNotAllowed,
                                       kAccErrorNotConnected};
  if (code == 0) return common::Status::Ok();
  // 7 and above give an error with no identity that carries the number, so it is not taken for any
  // known code.
  if (code < std::size(kTexts)) return common::Error::WithId(kTexts[code], kTexts[code]);
  return common::Error(
      fmt::format("unhandled error in Hollis client, unknown RPC error code: {}", code));
}

// Keeps `cause` as the wrapped error, so the result is recognised as kAccErrorNotConnected and
// also as the cause's identity, such as kDeadlineExceeded.
common::Error NotConnected(common::Error cause) {
  std::string text = std::string(kAccErrorNotConnected) + ": " + cause.message();
  return common::Error::WrapWithId(kAccErrorNotConnected, std::move(text), std::move(cause));
}

// State used only on the client's thread: the I/O context, the forked stop promise and the current
// connection with its session.
struct HollisClient::Loop {
  Loop(kj::AsyncIoContext& io, kj::ForkedPromise<void> cancelled)
      : io(io), cancelled(kj::mv(cancelled)) {}

  // Afterwards callHollis finds no capability and fails at once with "invalid RPC client" until
  // the next Connect.
  void Disconnect() {
    hollis = nullptr;
    rpc = nullptr;
    stream = nullptr;
  }

  // Ends with "accErrorNotConnected: context canceled" once the broker stops.
  kj::Promise<common::Status> Cancellable(kj::Promise<common::Status> call) {
    // addBranch gives each call its own view of the single forked stop promise, so any number of
    // calls can wait on it; exclusiveJoin settles with whichever side finishes first and cancels
    // the other.
    return call.exclusiveJoin(cancelled.addBranch().then([]() -> common::Status {
      return NotConnected(common::Error::WithId(kContextCanceled, kContextCanceled));
    }));
  }

  // Ends with "accErrorNotConnected: context deadline exceeded" after `limit`: a hub that accepts
  // and never answers must not hold the caller. The connection is dropped, as its state is unknown.
  kj::Promise<common::Status> Bounded(kj::Promise<common::Status> call,
                                      std::chrono::milliseconds limit) {
    // Only a deadline drops the connection; a result code from the hub or a stop keeps it, so a
    // refused notification does not force a new registration.
    return call
        .exclusiveJoin(
            io.provider->getTimer().afterDelay(limit.count() * kj::MILLISECONDS).then([]() {
              return common::Status(
                  NotConnected(common::Error::WithId(kDeadlineExceeded, kDeadlineExceeded)));
            }))
        .then([this](common::Status st) {
          // The call's branch is gone by now, so the connection can go too.
          if (!st && st.error().Is(kDeadlineExceeded)) Disconnect();
          return st;
        });
  }

  // Bounded by `limit` and ended by the broker's stop.
  kj::Promise<common::Status> Guarded(kj::Promise<common::Status> call,
                                      std::chrono::milliseconds limit) {
    // The stop race wraps the deadline race, so when the stop wins, Bounded's promise is cancelled
    // before its disconnect step can run.
    return Cancellable(Bounded(kj::mv(call), limit));
  }

  // A sent call whose answer carries a result code, guarded like every call. `onAnswer` sees the
  // answer before its code is read.
  template <typename Results, typename OnAnswer>
  kj::Promise<common::Status> ResultOf(kj::Promise<capnp::Response<Results>> sent,
                                       std::chrono::milliseconds limit, OnAnswer onAnswer) {
    // A transport exception becomes a NotConnected status before the races, so answer, exception,
    // timeout and stop all reach the caller as one Status.
    return Guarded(
        sent.then(
            [onAnswer = kj::mv(onAnswer)](capnp::Response<Results>&& response) mutable {
              onAnswer(response);
              // Because onAnswer runs first, Register stores the session id even from an answer
              // whose code is an error: code 7 still leaves SessionId() at the answered id.
              return ResultCodeToError(static_cast<uint16_t>(response.getRes()));
            },
            [](kj::Exception&& e) -> common::Status { return NotConnected(FromException(e)); }),
        limit);
  }
  template <typename Results>
  kj::Promise<common::Status> ResultOf(kj::Promise<capnp::Response<Results>> sent,
                                       std::chrono::milliseconds limit) {
    // For answers that carry only a result code.
    return ResultOf(kj::mv(sent), limit, [](capnp::Response<Results>&) {});
  }

  kj::AsyncIoContext& io;
  // Forked from the promise that the stop token's callback fulfils; it never settles while the
  // broker keeps running.
  kj::ForkedPromise<void> cancelled;
  // Declared in the order of construction; reset in reverse.
  kj::Own<kj::AsyncIoStream> stream;
  kj::Own<capnp::TwoPartyClient> rpc;
  kj::Maybe<Hollis::Client> hollis;
  std::shared_ptr<CallbackHandlersImpl> handlers;
  // Set from each answered registration and sent with every notification and with Unregister;
  // Disconnect does not reset it.
  int32_t sessionId = 0;
};

HollisClient::HollisClient(std::string componentName, std::stop_token ctx,
                           std::string rpcSocketFile, HollisCallTimeouts timeouts)
    : componentName_(std::move(componentName)),
      rpcSocketFile_(std::move(rpcSocketFile)),
      timeouts_(timeouts),
      ctx_(std::move(ctx)) {
  // The thread hands back the fulfiller for cancellation through this promise, so the constructor
  // cannot return before loop_, executor_ and stop_ are set; capturing `ready` by reference holds
  // only because of that wait.
  std::promise<kj::Own<kj::CrossThreadPromiseFulfiller<void>>> ready;
  auto readyFuture = ready.get_future();
  thread_ = std::thread([this, &ready]() {
    // The I/O context and the Loop live on this thread's stack until stop_ is fulfilled, so loop_
    // is valid only while the thread waits below.
    auto io = kj::setupAsyncIo();
    // `cancel` ends calls in flight when the stop token fires; `stop` ends this thread from the
    // destructor.
    auto cancel = kj::newPromiseAndCrossThreadFulfiller<void>();
    auto stop = kj::newPromiseAndCrossThreadFulfiller<void>();
    Loop loop(io, cancel.promise.fork());
    loop_ = &loop;
    executor_ = kj::getCurrentThreadExecutor().addRef();
    stop_ = kj::mv(stop.fulfiller);
    ready.set_value(kj::mv(cancel.fulfiller));
    // Runs the event loop, serving the functions sent through executor_, until the destructor
    // fulfils stop_.
    stop.promise.wait(io.waitScope);
    // The connection is closed here, on the loop thread, before the Loop and the I/O context leave
    // scope.
    loop.Disconnect();
  });
  // The stop callback may run on whichever thread requests the stop, so it only fulfils the
  // cross-thread fulfiller; the shared_ptr makes the lambda copyable, as std::function needs. A
  // token already stopped runs the callback right here.
  auto cancelFulfiller =
      std::make_shared<kj::Own<kj::CrossThreadPromiseFulfiller<void>>>(readyFuture.get());
  onCancel_.emplace(ctx_, [cancelFulfiller]() { (*cancelFulfiller)->fulfill(); });
}

// Order matters: resetting onCancel_ unregisters the stop callback (waiting for one already
// running), so it cannot fulfil `cancel` after the thread has gone; then stop_ releases the
// thread's wait and join waits for its disconnect.
HollisClient::~HollisClient() noexcept {
  onCancel_.reset();
  stop_->fulfill();
  thread_.join();
}

template <typename F>
auto HollisClient::onLoop(F&& f) const {
  // callMu_ keeps a single caller on the loop at a time; each caller blocks until its whole call,
  // answer included, has ended.
  std::lock_guard lock(callMu_);
  return executor_->executeSync(std::forward<F>(f));
}

template <typename F>
common::Status HollisClient::callHollis(F&& call) const {
  try {
    // This lambda runs on the loop thread, the only place loop_ may be used; `call` is captured by
    // reference, which holds because this thread waits.
    return onLoop([&]() -> kj::Promise<common::Status> {
      Loop& loop = *loop_;
      KJ_IF_MAYBE (hollis, loop.hollis) {
        return call(loop, *hollis);
      }
      // No capability yet, or dropped by a deadline, Unregister or a failed Connect: fail at once
      // without touching the socket.
      return common::Status(NotConnected(common::Error("invalid RPC client")));
    });
  } catch (const kj::Exception& e) {
    return NotConnected(FromException(e));
  }
}

common::Status HollisClient::Connect() {
  return onLoop([this]() -> common::Status {
    Loop& loop = *loop_;
    // Drops any earlier connection first, so a failed dial leaves none and later notifications
    // fail as "invalid RPC client".
    loop.Disconnect();

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto dialError = [this](std::string_view reason) {
      return common::Error("connect: unable to dial uds: dial unix " + rpcSocketFile_ + ": " +
                           std::string(reason));
    };
    // sun_path needs room for the terminating NUL left by the zeroed addr, so a path of exactly
    // sizeof(sun_path) bytes is refused too.
    if (rpcSocketFile_.size() >= sizeof(addr.sun_path)) return dialError("path too long");
    std::memcpy(addr.sun_path, rpcSocketFile_.data(), rpcSocketFile_.size());
    // Created non-blocking and close-on-exec, matching the ALREADY_ flags given to wrapSocketFd
    // below.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return dialError(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      // errno is saved before close can overwrite it.
      int err = errno;
      ::close(fd);
      return dialError(std::string("connect: ") + std::strerror(err));
    }
    // TAKE_OWNERSHIP makes the stream close the descriptor, so from here on fd must not be closed
    // by hand.
    loop.stream = loop.io.lowLevelProvider->wrapSocketFd(
        fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP |
                kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC |
                kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK);
    // The RPC client reads from `stream`, which must outlive it.
    loop.rpc = kj::heap<capnp::TwoPartyClient>(*loop.stream);
    // The request goes out now; its answer comes with the first call.
    loop.hollis = loop.rpc->bootstrap().castAs<Hollis>();
    return common::Status::Ok();
  });
}

common::Status HollisClient::Register(std::shared_ptr<CallbackHandlersImpl> callbackHandlers,
                                      const std::string& initContext) {
  // A stopped context fails registration before any dial, with the same text Cancellable would
  // produce.
  if (ctx_.stop_requested()) {
    return NotConnected(common::Error::WithId(kContextCanceled, kContextCanceled));
  }
  try {
    common::Status connected = Connect();
    // The dial error reads "accErrorNotConnected: connect: unable to dial uds: dial unix <path>:
    // ..." and keeps the dial error as its cause.
    if (!connected) return NotConnected(connected.error());
  } catch (const kj::Exception& e) {
    return NotConnected(FromException(e));
  }
  common::log::Log("Register the client with Hollis Server");
  return callHollis([&](Loop& loop, Hollis::Client& hollis) {
    auto request = hollis.registerRequest();
    request.setComponentName(common::rpc::StringToText(componentName_));
    // With null handlers no callbacks capability is sent, and hollis has nothing to push
    // configurations to.
    if (callbackHandlers) request.setCallbacks(kj::heap<CallbacksServer>(callbackHandlers));
    request.setInitContext(Bytes(initContext));
    return loop.ResultOf(
        request.send(), timeouts_.call,
        [&loop, handlers = callbackHandlers](capnp::Response<Hollis::RegisterResults>& response) {
          // Runs only when an answer arrives; a deadline or transport error leaves the session id
          // and handlers of an earlier answer as they were.
          loop.sessionId = response.getSessionId();
          loop.handlers = handlers;
        });
  });
}

void HollisClient::Unregister() {
  try {
    // Calls onLoop directly rather than through callHollis, because a missing connection here is
    // only logged, not returned.
    onLoop([this]() -> kj::Promise<void> {
      Loop& loop = *loop_;
      KJ_IF_MAYBE (hollis, loop.hollis) {
        common::log::Logf("Client: Unregistering {} {}", loop.sessionId, componentName_);
        auto request = hollis->unregisterRequest();
        request.setSessionId(loop.sessionId);
        // Not ended by the broker's stop (that is when it runs), only by its own short deadline.
        auto call = request.send().then(
            [](capnp::Response<Hollis::UnregisterResults>&&) { return common::Status::Ok(); },
            [](kj::Exception&& e) { return common::Status(NotConnected(FromException(e))); });
        // Whatever the outcome, the connection is dropped once the bounded call settles, so
        // notifications fail until Register connects again.
        return loop.Bounded(kj::mv(call), timeouts_.unregister).then([&loop](common::Status st) {
          if (!st) common::log::Log(st.error().message());
          loop.Disconnect();
        });
      }
      common::log::Log("Unregister called on invalid RPC client");
      return kj::READY_NOW;
    });
  } catch (const kj::Exception& e) {
    // Failures are logged, never returned, as Unregister reports no status.
    common::log::Log(NotConnected(FromException(e)).message());
  }
}

common::Status HollisClient::NotifyConfig(const std::string& targetComponent,
                                          const std::string& configData,
                                          const std::string& configChecksum,
                                          const std::string& configRequestCtx) {
  return callHollis([&](Loop& loop, Hollis::Client& hollis) {
    auto request = hollis.notifyConfigRequest();
    // 0 if no registration was ever answered.
    request.setSessionId(loop.sessionId);
    request.setTargetComponent(common::rpc::StringToText(targetComponent));
    request.setConfigData(Bytes(configData));
    request.setConfigChecksum(Bytes(configChecksum));
    request.setConfigRequestContext(Bytes(configRequestCtx));
    return loop.ResultOf(request.send(), timeouts_.call);
  });
}

common::Status HollisClient::NotifyCommand(const CommandStruct& command) {
  return callHollis([&](Loop& loop, Hollis::Client& hollis) {
    auto request = hollis.notifyCommandRequest();
    request.setSessionId(loop.sessionId);
    auto c = request.initCommand();
    c.setCmdType(common::rpc::StringToText(command.CommandType));
    c.setCmdData(Bytes(command.CommandData));
    c.setInvocationID(common::rpc::StringToText(command.InvocationId));
    c.setInvocationType(common::rpc::StringToText(command.InvocationType));
    c.setDestination(common::rpc::StringToText(command.Destination));
    c.setParameters(common::rpc::StringToText(command.Parameters));
    c.setMetadata(common::rpc::StringToText(command.Metadata));
    return loop.ResultOf(request.send(), timeouts_.call);
  });
}

// Read on the loop thread, where answers write it.
int32_t HollisClient::SessionId() const {
  return onLoop([this]() { return loop_->sessionId; });
}

}  // namespace brantle::hollisclient
