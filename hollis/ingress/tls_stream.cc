#include "hollis/ingress/tls_stream.h"

#include <kj/debug.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace hollis::ingress {
namespace {

// One read of the inner stream takes up to this much: about two full records.
constexpr size_t kInputSize = 32 * 1024;
// A write is sealed and sent in slices of this size, which bounds the stream's own buffers.
constexpr size_t kWriteSlice = 32 * 1024;
// Pieces of a gathered write up to this size are sealed together, not one record each.
constexpr size_t kSmallPiece = 2 * 1024;
constexpr size_t kGatherLimit = 16 * 1024;
constexpr size_t kPumpBuffer = 32 * 1024;

TlsStream& StreamOf(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

int BioRead(BIO* bio, char* out, size_t size, size_t* taken) {
  BIO_clear_retry_flags(bio);
  int result = StreamOf(bio).TakeInput(out, size, taken);
  if (result < 0) {
    BIO_set_retry_read(bio);
    return 0;
  }
  return result;
}

int BioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(bio);
  StreamOf(bio).PutOutput(data, size);
  *written = size;
  return 1;
}

long BioControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return StreamOf(bio).AtInputEnd() ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int BioDestroy(BIO*) { return 1; }

// The BIO type lives as long as the process: BIOs of streams still open refer to it.
BIO_METHOD* KjStreamBio() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kj stream");
    KJ_ASSERT(m != nullptr);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_ctrl(m, BioControl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

bool IsSslReason(unsigned long code, int reason) {
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == reason;
}

// OpenSSL's reason for a failure of kind `kind`, with the certificate check's verdict when that
// is what failed.
std::string FailureText(SSL* ssl, int kind, unsigned long code) {
  if (kind == SSL_ERROR_ZERO_RETURN) return "connection closed by the peer";
  if (code == 0) return "connection ended unexpectedly";
  const char* reason = ERR_reason_error_string(code);
  std::string text;
  if (reason != nullptr) {
    text = reason;
  } else {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text = buffer;
  }
  if (IsSslReason(code, SSL_R_CERTIFICATE_VERIFY_FAILED)) {
    text += ": ";
    text += X509_verify_cert_error_string(SSL_get_verify_result(ssl));
  }
  return text;
}

// The failure of the call that returned `result`, as a KJ exception: DISCONNECTED when the peer
// hung up, FAILED otherwise. Clears the thread's error queue.
kj::Exception Failure(const char* what, SSL* ssl, int result) {
  int kind = SSL_get_error(ssl, result);
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  bool hungUp = kind == SSL_ERROR_ZERO_RETURN || kind == SSL_ERROR_SYSCALL ||
                IsSslReason(code, SSL_R_UNEXPECTED_EOF_WHILE_READING);
  return kj::Exception(hungUp ? kj::Exception::Type::DISCONNECTED : kj::Exception::Type::FAILED,
                       __FILE__, __LINE__,
                       kj::str(what, ": ", FailureText(ssl, kind, code).c_str()));
}

}  // namespace

TlsStream::TlsStream(kj::Own<kj::AsyncIoStream> inner, SSL* ssl)
    : inner_(kj::mv(inner)), ssl_(ssl), input_(kj::heapArray<kj::byte>(kInputSize)) {
  BIO* bio = BIO_new(KjStreamBio());
  if (bio == nullptr) {
    SSL_free(ssl_);
    KJ_FAIL_ASSERT("out of memory for a TLS stream");
  }
  BIO_set_data(bio, this);
  // One BIO serves both directions; each side holds a reference.
  BIO_up_ref(bio);
  SSL_set0_rbio(ssl_, bio);
  SSL_set0_wbio(ssl_, bio);
}

TlsStream::~TlsStream() noexcept(false) {
  // Unless marked shut down, OpenSSL spoils the session of a connection freed without
  // close_notify. Since TLS 1.1 a session may outlive such a connection, and a pooled connection
  // usually ends that way; fatal errors have spoiled it already.
  SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(ssl_);
}

// kj::evalNow here and at the other entry points: the inner stream may throw at once rather
// than fail its promise, and callers get a failed promise either way.
kj::Promise<void> TlsStream::Handshake() {
  return kj::evalNow([this] { return handshakeStep(); });
}

kj::Promise<void> TlsStream::handshakeStep() {
  ERR_clear_error();
  int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    // From here on an end of input without close_notify ends reads like close_notify does:
    // the framing above tells a cut answer from a whole one.
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return flush();
  }
  if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ && !inputEnded_) {
    startSending();
    return fillInput().then([this] { return handshakeStep(); });
  }
  auto failure = Failure("TLS handshake failed", ssl_, result);
  startSending();  // the alert that tells the peer why, if OpenSSL made one
  return kj::mv(failure);
}

int TlsStream::TakeInput(char* out, size_t size, size_t* taken) {
  size_t available = inputEnd_ - inputBegin_;
  if (available == 0) {
    *taken = 0;
    return inputEnded_ ? 0 : -1;
  }
  size_t n = std::min(size, available);
  std::memcpy(out, input_.begin() + inputBegin_, n);
  inputBegin_ += n;
  *taken = n;
  return 1;
}

void TlsStream::PutOutput(const char* data, size_t size) {
  pending_.insert(pending_.end(), reinterpret_cast<const kj::byte*>(data),
                  reinterpret_cast<const kj::byte*>(data) + size);
}

kj::Promise<void> TlsStream::fillInput() {
  if (inputBegin_ == inputEnd_) {
    inputBegin_ = inputEnd_ = 0;
  } else if (inputEnd_ == input_.size()) {
    std::memmove(input_.begin(), input_.begin() + inputBegin_, inputEnd_ - inputBegin_);
    inputEnd_ -= inputBegin_;
    inputBegin_ = 0;
  }
  return inner_->tryRead(input_.begin() + inputEnd_, 1, input_.size() - inputEnd_)
      .then([this](size_t n) {
        if (n == 0) inputEnded_ = true;
        inputEnd_ += n;
      });
}

kj::Promise<size_t> TlsStream::tryRead(void* buffer, size_t minBytes, size_t maxBytes) {
  KJ_IF_MAYBE (error, readError_) {
    return kj::cp(*error);
  }
  return kj::evalNow([this, buffer, minBytes, maxBytes] {
    return readSome(static_cast<kj::byte*>(buffer), minBytes, maxBytes, 0);
  });
}

kj::Promise<size_t> TlsStream::readSome(kj::byte* buffer, size_t minBytes, size_t maxBytes,
                                        size_t done) {
  // Decrypts what is already buffered before reading more, and stops once minBytes are there
  // and the buffer is used up.
  while (done < maxBytes) {
    ERR_clear_error();
    size_t n = 0;
    int result = SSL_read_ex(ssl_, buffer + done, maxBytes - done, &n);
    startSending();  // what reading made OpenSSL answer, e.g. a key update
    if (result == 1) {
      done += n;
      continue;
    }
    int kind = SSL_get_error(ssl_, result);
    if (kind == SSL_ERROR_ZERO_RETURN) return done;
    if (kind == SSL_ERROR_WANT_READ && !inputEnded_) {
      if (done >= minBytes) return done;
      return fillInput().then([this, buffer, minBytes, maxBytes, done] {
        return readSome(buffer, minBytes, maxBytes, done);
      });
    }
    auto failure = Failure("TLS read failed", ssl_, result);
    if (done == 0) return kj::mv(failure);
    readError_ = kj::mv(failure);  // for the next read; these bytes were good
    return done;
  }
  return done;
}

kj::Promise<void> TlsStream::write(const void* buffer, size_t size) {
  return kj::evalNow(
      [this, buffer, size] { return writeFrom(static_cast<const kj::byte*>(buffer), size); });
}

kj::Promise<void> TlsStream::write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) {
  return kj::evalNow([this, pieces] { return writePieces(pieces, 0); });
}

kj::Promise<void> TlsStream::writeFrom(const kj::byte* data, size_t size) {
  size_t slice = std::min(size, kWriteSlice);
  encrypt(data, slice);
  if (slice == size) return flush();
  return flush().then([this, data, size, slice] { return writeFrom(data + slice, size - slice); });
}

kj::Promise<void> TlsStream::writePieces(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces,
                                         size_t index) {
  for (; index < pieces.size(); ++index) {
    kj::ArrayPtr<const kj::byte> piece = pieces[index];
    if (piece.size() <= kSmallPiece) {
      if (gathered_.size() + piece.size() > kGatherLimit) sealGathered();
      gathered_.insert(gathered_.end(), piece.begin(), piece.end());
      continue;
    }
    sealGathered();
    return writeFrom(piece.begin(), piece.size()).then([this, pieces, index] {
      return writePieces(pieces, index + 1);
    });
  }
  sealGathered();
  return flush();
}

kj::Maybe<kj::Promise<uint64_t>> TlsStream::tryPumpFrom(kj::AsyncInputStream& input,
                                                        uint64_t amount) {
  auto buffer = kj::heapArray<kj::byte>(kPumpBuffer);
  kj::ArrayPtr<kj::byte> space = buffer;
  return kj::evalNow([this, &input, space, amount] { return pumpFrom(input, space, amount, 0); })
      .attach(kj::mv(buffer));
}

kj::Promise<uint64_t> TlsStream::pumpFrom(kj::AsyncInputStream& input,
                                          kj::ArrayPtr<kj::byte> buffer, uint64_t amount,
                                          uint64_t done) {
  if (done >= amount) return done;
  size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), amount - done));
  return input.tryRead(buffer.begin(), 1, want)
      .then([this, &input, buffer, amount, done](size_t n) -> kj::Promise<uint64_t> {
        if (n == 0) return done;
        return writeFrom(buffer.begin(), n).then([this, &input, buffer, amount, done, n] {
          return pumpFrom(input, buffer, amount, done + n);
        });
      });
}

void TlsStream::sealGathered() {
  if (gathered_.empty()) return;
  KJ_DEFER(gathered_.clear());  // sealed or not, never sent twice
  encrypt(gathered_.data(), gathered_.size());
}

void TlsStream::encrypt(const kj::byte* data, size_t size) {
  KJ_IF_MAYBE (error, sendError_) {
    kj::throwFatalException(kj::cp(*error));
  }
  if (size == 0) return;
  ERR_clear_error();
  size_t written = 0;
  int result = SSL_write_ex(ssl_, data, size, &written);
  // The BIO takes all output at once, so a write is whole or fails.
  if (result != 1) kj::throwFatalException(Failure("TLS write failed", ssl_, result));
}

kj::Promise<void> TlsStream::flush() {
  KJ_IF_MAYBE (error, sendError_) {
    return kj::cp(*error);
  }
  startSending();
  if (!sendRunning_) return kj::READY_NOW;
  return KJ_ASSERT_NONNULL(sent_).addBranch();
}

void TlsStream::startSending() {
  if (sendRunning_ || pending_.empty() || sendError_ != nullptr) return;
  sendRunning_ = true;
  sent_ = kj::evalNow([this] { return sendLoop(); })
              .catch_([this](kj::Exception&& error) {
                sendRunning_ = false;
                sendError_ = kj::cp(error);
                kj::throwFatalException(kj::mv(error));
              })
              .fork();
}

kj::Promise<void> TlsStream::sendLoop() {
  std::swap(pending_, sending_);
  return inner_->write(sending_.data(), sending_.size()).then([this]() -> kj::Promise<void> {
    sending_.clear();
    if (!pending_.empty()) return sendLoop();
    sendRunning_ = false;
    if (shutdownWhenSent_) inner_->shutdownWrite();
    return kj::READY_NOW;
  });
}

kj::Promise<void> TlsStream::whenWriteDisconnected() { return inner_->whenWriteDisconnected(); }

void TlsStream::shutdownWrite() {
  ERR_clear_error();
  SSL_shutdown(ssl_);  // queues close_notify; the peer's own may come later or never
  ERR_clear_error();
  startSending();
  if (sendRunning_) {
    shutdownWhenSent_ = true;
  } else {
    inner_->shutdownWrite();
  }
}

void TlsStream::abortRead() { inner_->abortRead(); }

kj::Maybe<int> TlsStream::getFd() const { return inner_->getFd(); }

}  // namespace hollis::ingress
