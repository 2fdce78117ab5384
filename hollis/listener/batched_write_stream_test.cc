#include "hollis/listener/batched_write_stream.h"

#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <string>

namespace hollis::listener {
namespace {

// Counts the write calls that reach the socket.
class CountingStream final : public kj::AsyncIoStream {
 public:
  CountingStream(kj::Own<kj::AsyncIoStream> inner, int& writes)
      : inner_(kj::mv(inner)), writes_(writes) {}
  kj::Promise<size_t> tryRead(void* b, size_t min, size_t max) override {
    return inner_->tryRead(b, min, max);
  }
  kj::Promise<void> write(const void* b, size_t n) override {
    ++writes_;
    return inner_->write(b, n);
  }
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
    ++writes_;
    return inner_->write(pieces);
  }
  kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }

 private:
  kj::Own<kj::AsyncIoStream> inner_;
  int& writes_;
};

// A receiver that hands out one prepared stream.
class OneStream final : public kj::ConnectionReceiver {
 public:
  explicit OneStream(kj::Own<kj::AsyncIoStream> s) : stream_(kj::mv(s)) {}
  kj::Promise<kj::Own<kj::AsyncIoStream>> accept() override { return kj::mv(stream_); }
  uint getPort() override { return 0; }

 private:
  kj::Own<kj::AsyncIoStream> stream_;
};

class BatchedWriteStreamTest : public ::testing::Test {
 protected:
  BatchedWriteStreamTest() : io_(kj::setupAsyncIo()) {
    auto pipe = io_.provider->newTwoWayPipe();  // a socket pair
    peer_ = kj::mv(pipe.ends[1]);
    inner_ = kj::heap<OneStream>(kj::heap<CountingStream>(kj::mv(pipe.ends[0]), writes_));
    receiver_ = kj::heap<BatchingReceiver>(*inner_, io_.provider->getTimer());
    stream_ = receiver_->accept().wait(io_.waitScope);
  }
  ~BatchedWriteStreamTest() noexcept override {}

  // Everything the peer receives until the stream ends.
  std::string ReadAll() {
    return std::string(peer_->readAllText().wait(io_.waitScope).cStr());
  }

  kj::AsyncIoContext io_;
  int writes_ = 0;
  kj::Own<kj::AsyncIoStream> peer_;
  kj::Own<OneStream> inner_;
  kj::Own<BatchingReceiver> receiver_;
  kj::Own<kj::AsyncIoStream> stream_;
};

TEST_F(BatchedWriteStreamTest, WritesChainedInOneTurnLeaveAsOne) {
  auto head = kj::heapString("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
  stream_->write(head.begin(), head.size())
      .then([this]() { return stream_->write("body", 4); })
      .wait(io_.waitScope);
  stream_->shutdownWrite();
  EXPECT_EQ(ReadAll(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(writes_, 1);
}

TEST_F(BatchedWriteStreamTest, LargeWritesKeepTheirOrderBehindTheBatch) {
  std::string big(BatchingReceiver::kMaxBatchBytes + 1, 'x');
  stream_->write("head", 4)
      .then([&]() { return stream_->write(big.data(), big.size()); })
      .then([this]() { return stream_->write("tail", 4); })
      .wait(io_.waitScope);
  stream_->shutdownWrite();
  EXPECT_EQ(ReadAll(), "head" + big + "tail");
}

TEST_F(BatchedWriteStreamTest, ClosingRightAfterAWriteStillDeliversIt) {
  stream_->write("last words", 10).wait(io_.waitScope);
  stream_ = nullptr;
  EXPECT_EQ(ReadAll(), "last words");
}

TEST_F(BatchedWriteStreamTest, AFailedBatchFailsTheNextWrite) {
  peer_ = nullptr;
  stream_->write("lost", 4).wait(io_.waitScope);
  io_.provider->getTimer().afterDelay(10 * kj::MILLISECONDS).wait(io_.waitScope);
  EXPECT_ANY_THROW(stream_->write("more", 4).wait(io_.waitScope));
}

}  // namespace
}  // namespace hollis::listener
