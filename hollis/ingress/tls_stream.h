#pragma once

#include <kj/async-io.h>

#include <cstdint>
#include <vector>

typedef struct ssl_st SSL;

namespace hollis::ingress {

// TLS with OpenSSL over any KJ stream, either side (the SSL object says which). OpenSSL talks to
// a BIO of ours that serves records from a large read buffer, so one read of the inner stream
// covers several records, and collects the records it produces for one serialised writer, so
// that output made while reading (a key update's answer) never interleaves with a write in
// flight. One read and one write may run at the same time. Loop thread.
class TlsStream final : public kj::AsyncIoStream {
 public:
  // Takes ownership of `ssl`, already in its connect or accept state with its checks set.
  TlsStream(kj::Own<kj::AsyncIoStream> inner, SSL* ssl);
  ~TlsStream() noexcept(false);

  // Completes the handshake. Fails with OpenSSL's text, and the certificate check's verdict
  // when that is what failed ("certificate verify failed: hostname mismatch").
  kj::Promise<void> Handshake();

  SSL* ssl() const { return ssl_; }

  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override;
  kj::Promise<void> write(const void* buffer, size_t size) override;
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override;
  // Pumps through a buffer of its own, larger than a generic pump's, so that each write seals
  // several records at once.
  kj::Maybe<kj::Promise<uint64_t>> tryPumpFrom(kj::AsyncInputStream& input,
                                               uint64_t amount) override;
  kj::Promise<void> whenWriteDisconnected() override;
  // Sends close_notify, then ends the inner stream's write side once it is out.
  void shutdownWrite() override;
  void abortRead() override;
  kj::Maybe<int> getFd() const override;

  // For the BIO: hands OpenSSL buffered input, and takes its output.
  int TakeInput(char* out, size_t size, size_t* taken);
  void PutOutput(const char* data, size_t size);
  bool AtInputEnd() const { return inputEnded_ && inputBegin_ == inputEnd_; }

 private:
  kj::Promise<void> handshakeStep();
  kj::Promise<size_t> readSome(kj::byte* buffer, size_t minBytes, size_t maxBytes, size_t done);
  kj::Promise<void> fillInput();
  kj::Promise<void> writeFrom(const kj::byte* data, size_t size);
  kj::Promise<void> writePieces(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces,
                                size_t index);
  kj::Promise<uint64_t> pumpFrom(kj::AsyncInputStream& input, kj::ArrayPtr<kj::byte> buffer,
                                 uint64_t amount, uint64_t done);
  void sealGathered();
  void encrypt(const kj::byte* data, size_t size);
  // Starts sending what OpenSSL produced, if no send runs; returns when all of it is out.
  kj::Promise<void> flush();
  void startSending();
  kj::Promise<void> sendLoop();

  kj::Own<kj::AsyncIoStream> inner_;
  SSL* ssl_;

  // Input: [inputBegin_, inputEnd_) of input_ is read from the inner stream, not yet taken.
  kj::Array<kj::byte> input_;
  size_t inputBegin_ = 0;
  size_t inputEnd_ = 0;
  bool inputEnded_ = false;
  kj::Maybe<kj::Exception> readError_;  // met after a read that still returned bytes

  // Output: OpenSSL appends to pending_; the send loop writes sending_, swapping the two.
  std::vector<kj::byte> pending_;
  std::vector<kj::byte> sending_;
  std::vector<kj::byte> gathered_;  // small pieces of one write, sealed together
  bool sendRunning_ = false;
  bool shutdownWhenSent_ = false;
  kj::Maybe<kj::Exception> sendError_;
  // Destroyed before the stream's buffers and inner stream it uses.
  kj::Maybe<kj::ForkedPromise<void>> sent_;
};

}  // namespace hollis::ingress
