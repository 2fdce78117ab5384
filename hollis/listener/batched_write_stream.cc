#include "hollis/listener/batched_write_stream.h"

#include <kj/debug.h>

#include <utility>
#include <vector>

namespace hollis::listener {
namespace {

// What a stream and its pending batch writes share; the last holder closes the socket.
struct Connection final : public kj::Refcounted {
  Connection(kj::Own<kj::AsyncIoStream> s, kj::Timer& t) : stream(kj::mv(s)), timer(t) {}

  kj::Own<kj::AsyncIoStream> stream;
  kj::Timer& timer;
  std::string batch;         // written as one, after the loop's current work
  bool flushQueued = false;  // a flush task is waiting for its turn
  bool writing = false;      // a batch is in the socket's write call
  bool shutdownAsked = false;
  kj::Maybe<kj::Exception> failure;
  std::vector<kj::Own<kj::PromiseFulfiller<void>>> drainWaiters;

  void drained() {
    for (auto& w : drainWaiters) {
      KJ_IF_MAYBE (e, failure) {
        w->reject(kj::cp(*e));
      } else {
        w->fulfill();
      }
    }
    drainWaiters.clear();
    if (shutdownAsked && failure == nullptr) stream->shutdownWrite();
  }
};

// Writes the batch, and what was added meanwhile, each write within the deadline.
kj::Promise<void> Flush(kj::Own<Connection> c) {
  c->flushQueued = false;
  if (c->writing) return kj::READY_NOW;  // the running flush takes the batch when it is done
  if (c->batch.empty() || c->failure != nullptr) {
    c->drained();
    return kj::READY_NOW;
  }
  c->writing = true;
  auto data = kj::heap<std::string>();
  data->swap(c->batch);
  // A socket write may throw rather than fail its promise.
  auto write = kj::evalNow([&]() {
                 return c->stream->write(data->data(), data->size());
               }).attach(kj::mv(data));
  auto failed = kj::addRef(*c);
  return c->timer.timeoutAfter(BatchingReceiver::kFlushDeadline, kj::mv(write))
      .then(
          [c = kj::mv(c)]() mutable -> kj::Promise<void> {
            c->writing = false;
            if (!c->batch.empty()) return Flush(kj::mv(c));
            c->drained();
            return kj::READY_NOW;
          },
          [c = kj::mv(failed)](kj::Exception&& e) mutable {
            c->writing = false;
            c->batch.clear();
            c->failure = kj::mv(e);
            c->drained();
          });
}

class BatchedWriteStream final : public kj::AsyncIoStream {
 public:
  BatchedWriteStream(kj::Own<kj::AsyncIoStream> stream, kj::TaskSet& flushes, kj::Timer& timer)
      : c_(kj::refcounted<Connection>(kj::mv(stream), timer)), flushes_(flushes) {}

  // A batch still on its way holds the socket open until it is written or its deadline passes.
  ~BatchedWriteStream() noexcept(false) = default;

  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
    // The server reads the next request only once an answer is complete: send it now rather
    // than after the rest of the turn.
    if (!c_->batch.empty() && !c_->writing) flushes_.add(Flush(kj::addRef(*c_)));
    return c_->stream->tryRead(buffer, minBytes, maxBytes);
  }
  kj::Maybe<uint64_t> tryGetLength() override { return c_->stream->tryGetLength(); }
  kj::Promise<uint64_t> pumpTo(kj::AsyncOutputStream& output, uint64_t amount) override {
    return c_->stream->pumpTo(output, amount);
  }

  kj::Promise<void> write(const void* buffer, size_t size) override {
    KJ_IF_MAYBE (e, c_->failure) {
      return kj::cp(*e);
    }
    if (joinBatch(size)) {
      c_->batch.append(static_cast<const char*>(buffer), size);
      return kj::READY_NOW;
    }
    if (idle()) return c_->stream->write(buffer, size);
    // Too large to join the batch: it goes once the batch has gone. The caller keeps the buffer
    // alive until this write completes.
    return whenDrained().then([this, buffer, size]() { return c_->stream->write(buffer, size); });
  }

  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
    KJ_IF_MAYBE (e, c_->failure) {
      return kj::cp(*e);
    }
    size_t total = 0;
    for (auto p : pieces) total += p.size();
    if (joinBatch(total)) {
      for (auto p : pieces) c_->batch.append(p.asChars().begin(), p.size());
      return kj::READY_NOW;
    }
    if (idle()) return c_->stream->write(pieces);
    return whenDrained().then([this, pieces]() { return c_->stream->write(pieces); });
  }

  kj::Maybe<kj::Promise<uint64_t>> tryPumpFrom(kj::AsyncInputStream&, uint64_t) override {
    return nullptr;  // pumps go through write(), in order with the batch
  }
  kj::Promise<void> whenWriteDisconnected() override { return c_->stream->whenWriteDisconnected(); }
  void shutdownWrite() override {
    if (c_->writing || c_->flushQueued) {
      c_->shutdownAsked = true;
    } else {
      c_->stream->shutdownWrite();
    }
  }
  void abortRead() override { c_->stream->abortRead(); }
  void getsockopt(int level, int option, void* value, uint* length) override {
    c_->stream->getsockopt(level, option, value, length);
  }
  void setsockopt(int level, int option, const void* value, uint length) override {
    c_->stream->setsockopt(level, option, value, length);
  }
  void getsockname(struct sockaddr* addr, uint* length) override {
    c_->stream->getsockname(addr, length);
  }
  void getpeername(struct sockaddr* addr, uint* length) override {
    c_->stream->getpeername(addr, length);
  }
  kj::Maybe<int> getFd() const override { return c_->stream->getFd(); }

 private:
  bool idle() const { return c_->batch.empty() && !c_->writing && !c_->flushQueued; }

  // Whether `size` more bytes fit the batch; if so the batch will be written.
  bool joinBatch(size_t size) {
    if (c_->batch.size() + size > BatchingReceiver::kMaxBatchBytes) return false;
    if (!c_->flushQueued && !c_->writing) {  // a running flush takes what is added
      c_->flushQueued = true;
      flushes_.add(kj::evalLast([c = kj::addRef(*c_)]() mutable { return Flush(kj::mv(c)); }));
    }
    return true;
  }

  kj::Promise<void> whenDrained() {
    auto paf = kj::newPromiseAndFulfiller<void>();
    c_->drainWaiters.push_back(kj::mv(paf.fulfiller));
    return kj::mv(paf.promise);
  }

  kj::Own<Connection> c_;
  kj::TaskSet& flushes_;
};

}  // namespace

BatchingReceiver::BatchingReceiver(kj::ConnectionReceiver& inner, kj::Timer& timer)
    : ReceiverDecorator(inner), timer_(timer), flushes_(ignoreErrors_) {}

BatchingReceiver::~BatchingReceiver() noexcept(false) = default;

kj::Promise<kj::Own<kj::AsyncIoStream>> BatchingReceiver::accept() {
  return inner_.accept().then(
      [this](kj::Own<kj::AsyncIoStream> stream) { return Wrap(kj::mv(stream)); });
}

kj::Own<kj::AsyncIoStream> BatchingReceiver::Wrap(kj::Own<kj::AsyncIoStream> stream) {
  return kj::heap<BatchedWriteStream>(kj::mv(stream), flushes_, timer_);
}

}  // namespace hollis::listener
