/*
 * Tests BatchingReceiver over a real socket pair. The fixture wraps one end in a CountingStream,
 * hands it out once through OneStream, and accepts it through the batching receiver; tests write
 * through the accepted stream and read the other end through peer_. The cases cover two chained
 * writes leaving in one socket write, order around a write over kMaxBatchBytes, delivery after the
 * stream is dropped, a failed batch surfacing on the next write, and chunked HTTP answers served
 * through Wrap().
 */
#include "hollis/listener/batched_write_stream.h"

#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/compat/http.h>

#include <string>

namespace hollis::listener {
namespace {

// Counts the write calls that reach the socket.
class CountingStream final : public kj::AsyncIoStream {
 public:
  // writes_ refers to the fixture's counter, so the count can be read after the stream has been
  // handed away.
  CountingStream(kj::Own<kj::AsyncIoStream> inner, int& writes)
      : inner_(kj::mv(inner)), writes_(writes) {}
  kj::Promise<size_t> tryRead(void* b, size_t min, size_t max) override {
    return inner_->tryRead(b, min, max);
  }
  kj::Promise<void> write(const void* b, size_t n) override {
    ++writes_;
    return inner_->write(b, n);
  }
  // A gathered write of several pieces counts as one call, which is what a coalesced batch should
  // produce.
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
  // Moves the stored stream out, so the fixture's single accept() is the one that gets it.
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
    // Members are destroyed in the order stream_, receiver_, inner_, peer_, io_: the receiver
    // holds a reference to inner_, and both the receiver and its timer depend on the event loop in
    // io_.
    receiver_ = kj::heap<BatchingReceiver>(*inner_, io_.provider->getTimer());
    stream_ = receiver_->accept().wait(io_.waitScope);
  }
  ~BatchedWriteStreamTest() noexcept override {}

  // Everything the peer receives until the stream ends.
  std::string ReadAll() { return std::string(peer_->readAllText().wait(io_.waitScope).cStr()); }

  kj::AsyncIoContext io_;
  int writes_ = 0;
  kj::Own<kj::AsyncIoStream> peer_;
  kj::Own<OneStream> inner_;
  kj::Own<BatchingReceiver> receiver_;
  kj::Own<kj::AsyncIoStream> stream_;
};

TEST_F(BatchedWriteStreamTest, WritesChainedInOneTurnLeaveAsOne) {
  auto head = kj::heapString("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
  // The first write is small, so it is copied and completes at once; the body write then runs in
  // the same turn and joins the same batch.
  stream_->write(head.begin(), head.size())
      .then([this]() { return stream_->write("body", 4); })
      .wait(io_.waitScope);
  // Ends the stream so that the peer's readAllText() sees end of file and returns.
  stream_->shutdownWrite();
  EXPECT_EQ(ReadAll(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
  // One write call for head and body together, where two would reach the socket without batching.
  EXPECT_EQ(writes_, 1);
}

TEST_F(BatchedWriteStreamTest, LargeWritesKeepTheirOrderBehindTheBatch) {
  // One byte over the limit, so this write waits for the "head" batch and then goes straight to
  // the socket.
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
  // Dropping the stream while its batch may still be pending; the receiver keeps the socket until
  // that write ends, then the peer sees end of file.
  stream_ = nullptr;
  EXPECT_EQ(ReadAll(), "last words");
}

TEST_F(BatchedWriteStreamTest, AFailedBatchFailsTheNextWrite) {
  // Closing the peer makes the socket write of the next batch fail, though the small write itself
  // still completes at once because it is only copied.
  peer_ = nullptr;
  stream_->write("lost", 4).wait(io_.waitScope);
  // Gives the loop time to run the flush, so that it has failed before the next write.
  io_.provider->getTimer().afterDelay(10 * kj::MILLISECONDS).wait(io_.waitScope);
  EXPECT_ANY_THROW(stream_->write("more", 4).wait(io_.waitScope));
}

// Answers "hello" in one chunk of a chunked body, then either ends the body or abandons a write,
// which makes the HTTP server end the connection without the final chunk.
class ChunkedService final : public kj::HttpService {
 public:
  ChunkedService(const kj::HttpHeaderTable& table, bool abandon)
      : table_(table), abandon_(abandon) {}
  kj::Promise<void> request(kj::HttpMethod, kj::StringPtr, const kj::HttpHeaders&,
                            kj::AsyncInputStream&, Response& response) override {
    kj::HttpHeaders headers(table_);
    // A null body size makes the server send a chunked body.
    auto body = response.send(200, "OK", headers, nullptr);
    auto& ref = *body;
    return ref.write("hello", 5).then([this, body = kj::mv(body)]() mutable {
      if (abandon_) {
        // The promise is dropped at the end of this block, which cancels the write before it
        // completes.
        auto cancelled = body->write("x", 1);
      }
    });
  }

 private:
  const kj::HttpHeaderTable& table_;
  bool abandon_;
};

// What a caller reads through the HTTP server when the server's side of the socket batches.
TEST_F(BatchedWriteStreamTest, HttpAnswersThroughTheBatchArriveAsTheServerMeantThem) {
  const char* request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    bool abandon;
    bool complete;  // the final chunk arrives
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.abandon ? "abandoned" : "whole");
    auto pipe = io_.provider->newTwoWayPipe();
    kj::HttpHeaderTable table;
    ChunkedService service(table, c.abandon);
    kj::HttpServer server(io_.provider->getTimer(), table, service);
    // eagerlyEvaluate starts serving now, so the server runs while the test waits on the pipe
    // below.
    auto listen = server.listenHttp(receiver_->Wrap(kj::mv(pipe.ends[0]))).eagerlyEvaluate(nullptr);
    pipe.ends[1]->write(request, strlen(request)).wait(io_.waitScope);
    pipe.ends[1]->shutdownWrite();  // one request: the server closes after its answer
    std::string got = pipe.ends[1]->readAllText().wait(io_.waitScope).cStr();
    // An rfind at position 0 succeeds only if the answer starts with the status line.
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    // The hex size line "5", then the chunk data, each ended by CRLF.
    EXPECT_NE(got.find("\r\n5\r\nhello\r\n"), std::string::npos) << got;
    // The zero-size chunk ends a chunked body; it must be there only when the write was not
    // abandoned.
    EXPECT_EQ(got.find("\r\n0\r\n\r\n") != std::string::npos, c.complete) << got;
  }
}

}  // namespace
}  // namespace hollis::listener
