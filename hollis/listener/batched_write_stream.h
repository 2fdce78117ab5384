#pragma once

#include <kj/async-io.h>
#include <kj/refcount.h>
#include <kj/timer.h>

#include <string>

#include "hollis/listener/receiver_decorator.h"

namespace hollis::listener {

// Accepted connections whose small writes made in one turn of the event loop leave in one system
// call. The HTTP server writes an answer's head and its body separately; sent apart they wake the
// caller twice and cost two calls.
//
// A write of up to kMaxBatchBytes is copied and completes at once; the batch is written when the
// loop has run everything else queued. Larger writes wait for the batch, then go straight through,
// so memory stays bounded. A connection closed while its last batch is still being written keeps
// its socket until that write ends or kFlushDeadline passes. A failed write fails the next one.
// Event loop thread only.
class BatchingReceiver final : public ReceiverDecorator {
 public:
  static constexpr size_t kMaxBatchBytes = 16 * 1024;
  static constexpr kj::Duration kFlushDeadline = 30 * kj::SECONDS;

  BatchingReceiver(kj::ConnectionReceiver& inner, kj::Timer& timer);
  ~BatchingReceiver() noexcept(false);

  kj::Promise<kj::Own<kj::AsyncIoStream>> accept() override;

  // Wraps one stream; its batches are written by tasks this receiver owns.
  kj::Own<kj::AsyncIoStream> Wrap(kj::Own<kj::AsyncIoStream> stream);

 private:
  class IgnoreErrors final : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&&) override {}  // the caller hung up; its stream says so
  };

  kj::Timer& timer_;
  IgnoreErrors ignoreErrors_;
  kj::TaskSet flushes_;
};

}  // namespace hollis::listener
