#pragma once

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/rpc/api.capnp.h"

namespace hollis::testing {

// One onConfig or onCommand call a test component received.
struct ReceivedCall {
  std::string kind;  // "config" or "command"
  // onConfig
  std::string configData, configChecksum, configRequestContext;
  // onCommand
  std::string cmdType, cmdData, invocationID, invocationType, destination, parameters, metadata;
};

// What a test component's callbacks saw, and how they answer. Lives on the component's (the
// test's) event loop thread.
class CallbackLog final {
 public:
  const std::vector<ReceivedCall>& calls() const { return calls_; }
  // Resolves once `n` calls have arrived.
  kj::Promise<void> WhenCalls(std::size_t n);
  // While held, calls stay unanswered until Release().
  void Hold(bool hold) { hold_ = hold; }
  // Answers every held call.
  void Release();
  std::size_t held() const { return held_.size(); }
  // The most calls that were unanswered at once.
  int maxInFlight() const { return maxInFlight_; }
  void SetAnswer(common::rpc::AccErrorCode res) { answer_ = res; }

  // Used by the callbacks server.
  kj::Promise<common::rpc::AccErrorCode> Record(ReceivedCall call);

 private:
  std::vector<ReceivedCall> calls_;
  bool hold_ = false;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  common::rpc::AccErrorCode answer_ = common::rpc::AccErrorCode::ACC_SUCCESS;
  std::vector<kj::Own<kj::PromiseFulfiller<void>>> held_;
  std::vector<std::pair<std::size_t, kj::Own<kj::PromiseFulfiller<void>>>> waiters_;
};

// A ComponentCallbacks server that records into a CallbackLog.
common::rpc::ComponentCallbacks::Client RecordingCallbacks(std::shared_ptr<CallbackLog> log);

// A component's own connection to the hub: its socket, its Hollis bootstrap capability, calls
// made from the test's event loop (which serves the component's callbacks while it waits).
class ComponentConnection final {
 public:
  struct Registration {
    int32_t sessionId = 0;
    common::rpc::AccErrorCode res = common::rpc::AccErrorCode::ACC_SUCCESS;
  };

  ComponentConnection(kj::AsyncIoContext& io, const std::string& socket);

  Registration Register(const std::string& name, const std::string& initContext = "",
                        kj::Maybe<common::rpc::ComponentCallbacks::Client> callbacks = nullptr);
  void Unregister(int32_t id);
  common::rpc::Hollis::Client& hollis() { return hollis_; }
  // Drops the connection, as a component that died would.
  void Close();

 private:
  kj::AsyncIoContext& io_;
  kj::Own<kj::AsyncIoStream> stream_;
  kj::Own<capnp::TwoPartyClient> rpc_;
  common::rpc::Hollis::Client hollis_{nullptr};
};

// Bytes and texts for Cap'n Proto builders.
capnp::Data::Reader DataOf(const std::string& bytes);
capnp::Text::Reader TextOf(const std::string& text);
std::string StringOf(capnp::Data::Reader data);
std::string StringOf(capnp::Text::Reader text);

}  // namespace hollis::testing
