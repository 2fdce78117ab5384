/*
 * Runs client-side TLS, with a client certificate, over any Conn by plugging a custom OpenSSL BIO
 * into that stream. LoadTlsSettings reads three PEM files under a size bound and builds a
 * throwaway SSL_CTX, so a bad certificate or key fails early. TlsClient builds a fresh context,
 * wraps the stream in TlsConn, sets the server-name checks, then runs the handshake. Each TlsConn
 * call stores its deadline in Link before entering OpenSSL. The BIO callbacks use that deadline
 * and record the stream's error text, which failure() appends to the message.
 */
#include "pingwell/tls_conn.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/fs/small_file.h"

namespace pingwell {
namespace {

// Takes the earliest queued OpenSSL error and clears the rest, so stale errors cannot attach to a
// later message. With nothing queued, it returns `what` alone.
std::string SslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Certificates and keys are a few KiB; a bound keeps a device or a huge file at their path from
// eating memory, and the non-blocking open keeps a FIFO there from hanging the test.
constexpr std::size_t kMaxPemFileBytes = 1 << 20;

// A missing file gets its own "open" message. Every other problem is described by
// common::fs::Describe; the tests expect "not a regular file" and "too large".
common::Result<std::string> ReadFile(const std::string& path) {
  common::fs::SmallFile file = common::fs::ReadSmallRegularFile(path, kMaxPemFileBytes);
  if (file.problem == common::fs::SmallFile::Problem::kMissing) {
    return common::Error("open " + path + ": no such file or unreadable");
  }
  if (file.problem != common::fs::SmallFile::Problem::kNone) {
    return common::Error("read " + path + ": " + common::fs::Describe(file));
  }
  return std::move(file.text);
}

// Where the BIO callbacks find the stream and the deadline of the current call.
struct Link {
  // Not owned: it points at TlsConn's under_.
  Conn* conn = nullptr;
  // Set by each TlsConn call before OpenSSL runs.
  Deadline deadline;
  // The stream's last failure text; failure() consumes and clears it.
  std::string error;
};

// Conn::Write sends all n bytes or fails. Returning 0 without setting a retry flag makes OpenSSL
// treat the failure as final, and its cause waits in link->error.
int BioWrite(BIO* b, const char* data, size_t n, size_t* written) {
  auto* link = static_cast<Link*>(BIO_get_data(b));
  if (auto st = link->conn->Write(std::string_view(data, n), link->deadline); !st) {
    link->error = st.error().message();
    return 0;
  }
  *written = n;
  return 1;
}

// A read of 0 bytes is the peer closing and is recorded as "EOF". A deadline overrun arrives as a
// Read error, and its text (the tests expect "i/o timeout") ends up in the handshake message.
int BioRead(BIO* b, char* data, size_t n, size_t* read) {
  auto* link = static_cast<Link*>(BIO_get_data(b));
  auto got = link->conn->Read(data, n, link->deadline);
  if (!got) {
    link->error = got.error().message();
    return 0;
  }
  if (*got == 0) {
    link->error = "EOF";
    return 0;
  }
  *read = *got;
  return 1;
}

// Only flush reports success. Writes have already gone out through Conn::Write, so a flush has
// nothing left to do.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Built once on first use; C++ runs a function-local static's initializer only once, even when the
// first calls race. The create callback marks each new BIO initialized.
BIO_METHOD* LinkMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pingwell-conn");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

class TlsConn final : public Conn {
 public:
  // TlsConn takes ownership of ctx. SSL_set_bio hands the single BIO, used for both directions, to
  // ssl_. The BIO holds &link_, so link_'s address must stay fixed; TlsConn lives behind a
  // unique_ptr.
  TlsConn(std::unique_ptr<Conn> under, SSL_CTX* ctx) : under_(std::move(under)), ctx_(ctx) {
    link_.conn = under_.get();
    ssl_ = SSL_new(ctx_);
    BIO* bio = BIO_new(LinkMethod());
    BIO_set_data(bio, &link_);
    SSL_set_bio(ssl_, bio, bio);
  }
  // SSL_free also frees the BIO. The context goes after it, and under_ is destroyed after the body
  // as a member.
  ~TlsConn() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  common::Status Configure(const TlsSettings& s) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    unsigned char ip[16];
    const bool isIp = inet_pton(AF_INET, s.serverName.c_str(), ip) == 1 ||
                      inet_pton(AF_INET6, s.serverName.c_str(), ip) == 1;
    // A server name indication carries host names only, never an address.
    if (!isIp) SSL_set_tlsext_host_name(ssl_, s.serverName.c_str());
    const int ok = isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, s.serverName.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, s.serverName.c_str(), 0);
    if (ok != 1) return common::Error(SslError("tls: server name"));
    return common::Status::Ok();
  }

  // One deadline covers the whole handshake, since every BIO read and write inside SSL_connect
  // uses it.
  common::Status Handshake(Deadline deadline) {
    link_.deadline = deadline;
    if (SSL_connect(ssl_) == 1) return common::Status::Ok();
    return failure("tls: handshake");
  }

  common::Result<std::size_t> Read(char* buf, std::size_t n, Deadline deadline) override {
    link_.deadline = deadline;
    size_t got = 0;
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
    // A close_notify from the peer maps to a 0-byte read, the same way the stream reports EOF.
    if (SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    return failure("tls: read");
  }

  common::Status Write(std::string_view data, Deadline deadline) override {
    link_.deadline = deadline;
    size_t done = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &done) == 1) return common::Status::Ok();
    return failure("tls: write");
  }

 private:
  // The message is built as OpenSSL's error, then the stream's cause in parentheses, then the
  // chain-check reason if verification failed. Clearing link_.error keeps this cause from
  // attaching to a later failure.
  common::Error failure(const char* what) {
    std::string why = SslError(what);
    if (!link_.error.empty()) why += " (" + link_.error + ")";
    link_.error.clear();
    if (SSL_get_verify_result(ssl_) != X509_V_OK) {
      why += ": certificate verify failed: " +
             std::string(X509_verify_cert_error_string(SSL_get_verify_result(ssl_)));
    }
    return common::Error(why);
  }

  std::unique_ptr<Conn> under_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  Link link_;
};

constexpr const char* kEncryptedKey =
    "tls: client key: client.key is protected by a passphrase; the tests need it unencrypted, as "
    "ferrow writes it";

// Asked for a key's passphrase: there is none to give. Without this, OpenSSL would prompt on the
// terminal, once for every connection the tests make.
int RefusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // Returning -1 makes the key read fail, and the flag tells MakeContext the failure came from a
  // passphrase.
  return -1;
}

// Requires TLS 1.2 or later. The first PEM block in the client certificate is the leaf; every
// later block is sent as chain. Each failure path frees the context, directly or through fail.
common::Result<SSL_CTX*> MakeContext(const TlsSettings& s) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return common::Error(SslError("tls"));
  auto fail = [ctx](const char* what) -> common::Error {
    SSL_CTX_free(ctx);
    return common::Error(SslError(what));
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  BIO* bio = BIO_new_mem_buf(s.clientCertPem.data(), static_cast<int>(s.clientCertPem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (leaf == nullptr || SSL_CTX_use_certificate(ctx, leaf) != 1) {
    X509_free(leaf);
    BIO_free(bio);
    return fail("tls: client certificate");
  }
  X509_free(leaf);
  // SSL_CTX_add_extra_chain_cert keeps each certificate, so they are not freed here. The loop ends
  // when no PEM block is left, which queues an error that the next line clears.
  while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    SSL_CTX_add_extra_chain_cert(ctx, extra);
  }
  ERR_clear_error();
  BIO_free(bio);
  bio = BIO_new_mem_buf(s.clientKeyPem.data(), static_cast<int>(s.clientKeyPem.size()));
  bool encrypted = false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, RefusePassphrase, &encrypted);
  BIO_free(bio);
  // Checked before the generic path, so an encrypted key gets the dedicated message instead of an
  // OpenSSL error string.
  if (key == nullptr && encrypted) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return common::Error(kEncryptedKey);
  }
  // SSL_CTX_check_private_key confirms the key belongs to the loaded leaf.
  if (key == nullptr || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    EVP_PKEY_free(key);
    return fail("tls: client key");
  }
  EVP_PKEY_free(key);
  // CAs go only into this context's store, and no default roots are loaded. X509_STORE_add_cert
  // takes its own reference, so each copy is freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  bio = BIO_new_mem_buf(s.caPem.data(), static_cast<int>(s.caPem.size()));
  while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, ca);
    X509_free(ca);
  }
  ERR_clear_error();
  BIO_free(bio);
  // With SSL_VERIFY_PEER on a client, the handshake fails when the server's chain does not verify
  // against the store.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace

// Files are read in the order crt, key, cafile.pem, and the first failure is returned. The CA
// check only looks for a BEGIN marker in the text. serverName is left empty for the caller to set.
common::Result<TlsSettings> LoadTlsSettings(const std::string& folder) {
  TlsSettings s;
  auto crt = ReadFile(folder + "/client.crt");
  if (!crt) return crt.error();
  auto key = ReadFile(folder + "/client.key");
  if (!key) return key.error();
  auto ca = ReadFile(folder + "/cafile.pem");
  if (!ca) return ca.error();
  if (ca->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return common::Error("cafile.pem holds no certificate");
  }
  s.clientCertPem = std::move(*crt);
  s.clientKeyPem = std::move(*key);
  s.caPem = std::move(*ca);
  // Refuse a pair that does not load here already, as the TLS test's first step.
  auto ctx = MakeContext(s);
  if (!ctx) return ctx.error();
  // The context only served as a check and is freed right away.
  SSL_CTX_free(*ctx);
  return s;
}

// Each connection gets its own context, owned by TlsConn from here on. If Configure or Handshake
// fails, conn is destroyed, and `under` with it.
common::Result<std::unique_ptr<Conn>> TlsClient(std::unique_ptr<Conn> under,
                                                const TlsSettings& settings, Deadline deadline) {
  auto ctx = MakeContext(settings);
  if (!ctx) return ctx.error();
  auto conn = std::make_unique<TlsConn>(std::move(under), *ctx);
  if (auto st = conn->Configure(settings); !st) return st.error();
  if (auto st = conn->Handshake(deadline); !st) return st.error();
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace pingwell
