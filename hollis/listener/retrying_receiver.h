#pragma once

#include <kj/async-io.h>
#include <kj/timer.h>

#include <string>

#include "hollis/listener/receiver_decorator.h"

namespace hollis::listener {

// Whether an accept failure passes: out of descriptors (EMFILE, ENFILE), of buffers or memory
// (ENOBUFS, ENOMEM), or a connection that died before it was taken (ECONNABORTED).
bool IsTemporaryAcceptError(const kj::Exception& e);

// A listener whose accept() outlives temporary failures: it logs "<label>Accept error: <error>;
// retrying in <pause>" and tries again after a pause that starts at 5 ms and doubles up to 1 s,
// back to 5 ms after an accept succeeds. Any local client can exhaust the process's descriptors
// with idle connections; that must slow the service down, not end it. Other failures end accept()
// as before. Event loop thread only.
class RetryingConnectionReceiver final : public ReceiverDecorator {
 public:
  RetryingConnectionReceiver(kj::ConnectionReceiver& inner, kj::Timer& timer, std::string label);

  kj::Promise<kj::Own<kj::AsyncIoStream>> accept() override;

 private:
  kj::Timer& timer_;
  const std::string label_;
  kj::Duration pause_ = 0 * kj::MILLISECONDS;
};

}  // namespace hollis::listener
