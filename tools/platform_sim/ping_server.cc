/*
 * Runs a blocking listener on its own thread. Start parses the IPv4 address, builds the SSL_CTX
 * from the configured PEM strings, binds and launches run. run polls the listening socket and a
 * stop pipe and serves accepted connections one after another. serve tells plain from TLS by
 * peeking at the first byte. The destructor writes to the stop pipe and joins the thread before
 * closing descriptors and freeing the context, and the ping counters are atomics so other threads
 * can read them.
 */
#include "tools/platform_sim/ping_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log/logger.h"

namespace platform_sim {
namespace {

constexpr unsigned char kTlsHandshakeRecord = 0x16;
constexpr int kIoLimitSeconds = 5;

// Formats the oldest queued OpenSSL error and then empties the queue, so stale errors do not
// appear in a later message.
std::string SslError() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

common::Status LoadContext(SSL_CTX* ctx, const PingServerConfig& c) {
  BIO* bio = BIO_new_mem_buf(c.certPem.data(), static_cast<int>(c.certPem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (leaf == nullptr || SSL_CTX_use_certificate(ctx, leaf) != 1) {
    X509_free(leaf);
    BIO_free(bio);
    return common::Error("ping server certificate: " + SslError());
  }
  X509_free(leaf);
  // Certificates after the first in certPem become the chain sent to clients. The loop ends when
  // no block is left, which queues an error that is cleared below.
  while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    SSL_CTX_add_extra_chain_cert(ctx, extra);  // takes ownership
  }
  ERR_clear_error();
  BIO_free(bio);

  bio = BIO_new_mem_buf(c.keyPem.data(), static_cast<int>(c.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    EVP_PKEY_free(key);
    return common::Error("ping server key: " + SslError());
  }
  EVP_PKEY_free(key);

  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  bio = BIO_new_mem_buf(c.clientCaPem.data(), static_cast<int>(c.clientCaPem.size()));
  int roots = 0;
  // Each CA is added to the store, which keeps its own reference, so the local one is freed. The
  // count lets an empty or unparsable clientCaPem fail Start instead of rejecting every client
  // later.
  while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, ca);
    X509_free(ca);
    ++roots;
  }
  ERR_clear_error();
  BIO_free(bio);
  if (roots == 0) return common::Error("ping server: no client CA");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return common::Status::Ok();
}

std::string PeerName(SSL* ssl) {
  X509* peer = SSL_get1_peer_certificate(ssl);
  // Returns "?" when the peer sent no certificate; otherwise returns at most 255 bytes of the
  // subject CN.
  if (peer == nullptr) return "?";
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
  X509_free(peer);
  return cn;
}

}  // namespace

common::Result<std::unique_ptr<PingServer>> PingServer::Start(const PingServerConfig& config) {
  std::unique_ptr<PingServer> s(new PingServer());
  const auto colon = config.listen.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, config.listen.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    return common::Error("ping listener: IPv4 ADDR:PORT expected, got " + config.listen);
  }
  try {
    addr.sin_port = htons(static_cast<uint16_t>(std::stoul(config.listen.substr(colon + 1))));
  } catch (const std::exception&) {
    return common::Error("ping listener: bad port in " + config.listen);
  }
  s->ctx_ = SSL_CTX_new(TLS_server_method());
  if (s->ctx_ == nullptr) return common::Error("ping server: " + SslError());
  // On any early return, the unique_ptr's destructor frees ctx_ and closes whatever descriptors
  // are open. No thread is running yet, so the destructor skips the stop write.
  if (auto st = LoadContext(s->ctx_, config); !st) return st.error();

  s->listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (s->listenFd_ < 0 ||
      bind(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s->listenFd_, 16) != 0) {
    return common::Error("ping listener " + config.listen + ": " + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  // getsockname reports the port the kernel chose, so port() is meaningful when port 0 was
  // requested.
  getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  if (pipe2(s->stopPipe_, O_CLOEXEC) != 0) return common::Error("ping server: pipe");
  // The raw pointer stays valid because the destructor joins the thread before the object goes
  // away.
  s->thread_ = std::thread([raw = s.get()] { raw->run(); });
  common::log::Logf("ping server on {} (port {})", config.listen, s->port_);
  return s;
}

PingServer::~PingServer() {
  if (thread_.joinable()) {
    const char stop = 's';
    (void)!write(stopPipe_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) close(fd);
  }
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

void PingServer::run() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // Waits with no timeout. EINTR retries; any other poll failure ends the thread.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A byte on the stop pipe takes priority over a pending connection.
    if (fds[1].revents != 0) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval limit{kIoLimitSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    serve(fd);
    close(fd);
  }
}

void PingServer::serve(int fd) {
  unsigned char first = 0;
  // MSG_PEEK leaves the byte in place for SSL_accept to read; 0x16 is the TLS handshake record
  // type.
  if (recv(fd, &first, 1, MSG_PEEK) != 1) return;  // connect-only probes end here
  if (first != kTlsHandshakeRecord) {
    char buf[1024];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    ++plainPings_;
    common::log::Logf("ping: {:?} ({} bytes)", std::string(buf, static_cast<size_t>(n)), n);
    (void)!send(fd, "ORVANE.PONG", 11, MSG_NOSIGNAL);
    return;
  }
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  // A client with no certificate, or with one that does not verify against the client CA store,
  // fails here and is logged but not counted.
  if (SSL_accept(ssl) != 1) {
    common::log::Logf("agent ping: handshake failed: {}", SslError());
    SSL_free(ssl);
    return;
  }
  unsigned char buf[1024];
  const int n = SSL_read(ssl, buf, sizeof buf);
  if (n > 0) {
    ++agentPings_;
    common::log::Logf("agent ping from {}: {} bytes", PeerName(ssl), n);
    const unsigned char reply[] = {0x04, 0x00, 0x00, 0x00, 'P', 'O', 'N', 'G'};
    SSL_write(ssl, reply, sizeof reply);
  }
  // SSL_shutdown sends close_notify without waiting for the peer's reply. Leftover errors are
  // cleared so they do not appear in the next connection's messages.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace platform_sim
