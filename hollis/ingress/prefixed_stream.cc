/*
 * Wraps a stream so that its reads first hand out a held byte prefix and only then reach the
 * wrapped stream; writes, pumps, shutdown and socket calls pass straight through. The prefix is
 * released once it has been fully read, and after that reads forward directly.
 */
#include "hollis/ingress/prefixed_stream.h"

#include <algorithm>
#include <cstring>

namespace hollis::ingress {
namespace {

class PrefixedStream final : public kj::AsyncIoStream {
 public:
  PrefixedStream(kj::Own<kj::AsyncIoStream> inner, kj::Array<kj::byte> prefix)
      : inner_(kj::mv(inner)), prefix_(kj::mv(prefix)) {}

  // Prefix bytes are served first. With 10 left, minBytes 1 and maxBytes 4, the call returns 4
  // without touching the inner stream. With 3 left and minBytes 8, it copies 3 and asks the inner
  // stream for at least 5 more into the rest of the buffer.
  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
    size_t left = prefix_.size() - taken_;
    if (left == 0) return inner_->tryRead(buffer, minBytes, maxBytes);
    size_t n = std::min(left, maxBytes);
    std::memcpy(buffer, prefix_.begin() + taken_, n);
    taken_ += n;
    // Dropping the array makes left zero, so later reads take the direct path.
    if (taken_ == prefix_.size()) {
      prefix_ = nullptr;
      taken_ = 0;
    }
    if (n >= minBytes) return n;
    return inner_->tryRead(static_cast<kj::byte*>(buffer) + n, minBytes - n, maxBytes - n)
        .then([n](size_t more) { return n + more; });
  }

  kj::Promise<void> write(const void* buffer, size_t size) override {
    return inner_->write(buffer, size);
  }
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
    return inner_->write(pieces);
  }
  kj::Maybe<kj::Promise<uint64_t>> tryPumpFrom(kj::AsyncInputStream& input,
                                               uint64_t amount) override {
    return inner_->tryPumpFrom(input, amount);
  }
  kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }
  void abortRead() override { inner_->abortRead(); }
  void getsockopt(int level, int option, void* value, kj::uint* length) override {
    inner_->getsockopt(level, option, value, length);
  }
  void setsockopt(int level, int option, const void* value, kj::uint length) override {
    inner_->setsockopt(level, option, value, length);
  }
  void getsockname(struct sockaddr* addr, kj::uint* length) override {
    inner_->getsockname(addr, length);
  }
  void getpeername(struct sockaddr* addr, kj::uint* length) override {
    inner_->getpeername(addr, length);
  }
  kj::Maybe<int> getFd() const override { return inner_->getFd(); }

 private:
  kj::Own<kj::AsyncIoStream> inner_;
  kj::Array<kj::byte> prefix_;
  size_t taken_ = 0;
};

}  // namespace

kj::Own<kj::AsyncIoStream> WithReadPrefix(kj::Own<kj::AsyncIoStream> stream,
                                          kj::Array<kj::byte> prefix) {
  // An empty prefix needs no wrapper.
  if (prefix.size() == 0) return stream;
  return kj::heap<PrefixedStream>(kj::mv(stream), kj::mv(prefix));
}

}  // namespace hollis::ingress
