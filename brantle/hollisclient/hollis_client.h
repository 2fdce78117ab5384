#pragma once

#include <kj/async.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "brantle/beacon/hollis_notifier.h"
#include "common/error.h"

namespace brantle::hollisclient {

// Identities (and texts) of the errors that stand for hollis's result codes; recognise them with
// common::Error::Is, also when wrapped.
inline constexpr char kAccErrorTimeout[] = "accErrorTimeout";
inline constexpr char kAccErrorInternal[] = "accErrorInternal";
inline constexpr char kAccErrorExternal[] = "accErrorExternal";
inline constexpr char kAccErrorInvalidInput[] = "accInvalidInput";
inline constexpr char kAccErrorNotAllowed[] = "accErrorNotAllowed";
inline constexpr char kAccErrorNotConnected[] = "accErrorNotConnected";

// Success for accSuccess, the error of the result code otherwise.
common::Status ResultCodeToError(uint16_t code);

// A transport failure: "accErrorNotConnected: " + the cause's text; recognised as
// kAccErrorNotConnected and as the cause.
common::Error NotConnected(common::Error cause);

// The broker's ComponentCallbacks: what hollis may push to it. Both functions run on the client's
// RPC thread.
struct CallbackHandlersImpl {
  // Configuration data, checksum and request context; an error answers accErrorInternal.
  std::function<common::Status(const std::string& configData, const std::string& configChecksum,
                               const std::string& configRequestContext)>
      OnConfigF;
  // Not called: the broker's onCommand always fails (it serves no command through hollis).
  std::function<common::Status(const std::string&, const std::string&)> OnCommandF;
};

// What the hub holds of the client: the four calls the broker makes.
class HollisRpcInterface {
 public:
  virtual ~HollisRpcInterface() = default;
  // Connects anew and registers; `callbackHandlers` may be null (no callbacks capability).
  virtual common::Status Register(std::shared_ptr<CallbackHandlersImpl> callbackHandlers,
                                  const std::string& initContext) = 0;
  virtual void Unregister() = 0;
  virtual common::Status NotifyConfig(const std::string& targetComponent,
                                      const std::string& configData,
                                      const std::string& configChecksum,
                                      const std::string& configRequestCtx) = 0;
  virtual common::Status NotifyCommand(const CommandStruct& command) = 0;
};

// How long a call to hollis may take before it fails with "accErrorNotConnected: context
// deadline exceeded" (so that the retry-once logic applies). Unregister runs while the broker
// stops and gets a short bound of its own.
struct HollisCallTimeouts {
  std::chrono::milliseconds call{std::chrono::seconds(30)};
  std::chrono::milliseconds unregister{std::chrono::seconds(3)};
};

// Client of hollis's RPC interface on its unix socket. It runs a KJ event loop on a thread of its
// own; every method may be called from any other thread and waits for its answer on that loop.
// Calls do not overlap in the broker (registration on the main thread, notifications from the
// beacon loop), but the client serialises them anyway.
class HollisClient final : public HollisRpcInterface {
 public:
  // `ctx` is the broker's root stop token: once stopped, Register and the notifications fail at
  // once. Unregister still goes through, so that the broker's stop can end its session.
  HollisClient(std::string componentName, std::stop_token ctx, std::string rpcSocketFile,
               HollisCallTimeouts timeouts = {});
  ~HollisClient() noexcept override;
  HollisClient(const HollisClient&) = delete;
  HollisClient& operator=(const HollisClient&) = delete;

  // Dials the socket and asks for hollis's bootstrap capability, dropping any earlier connection.
  common::Status Connect();

  common::Status Register(std::shared_ptr<CallbackHandlersImpl> callbackHandlers,
                          const std::string& initContext) override;
  void Unregister() override;
  common::Status NotifyConfig(const std::string& targetComponent, const std::string& configData,
                              const std::string& configChecksum,
                              const std::string& configRequestCtx) override;
  common::Status NotifyCommand(const CommandStruct& command) override;

  // The session of the last successful registration; 0 before.
  int32_t SessionId() const;

 private:
  struct Loop;  // lives on the client's thread

  // Runs `f` on the client's loop and waits for its result (a promise's, if it returns one).
  template <typename F>
  auto onLoop(F&& f) const;
  // Runs `call(loop, hollis)` on the loop and waits for the status it promises; fails as not
  // connected when there is no connection or the loop throws.
  template <typename F>
  common::Status callHollis(F&& call) const;

  const std::string componentName_;
  const std::string rpcSocketFile_;
  const HollisCallTimeouts timeouts_;
  std::stop_token ctx_;
  mutable std::mutex callMu_;

  std::thread thread_;
  Loop* loop_ = nullptr;  // owned by the thread
  kj::Own<const kj::Executor> executor_;
  kj::Own<kj::CrossThreadPromiseFulfiller<void>> stop_;
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
};

}  // namespace brantle::hollisclient
