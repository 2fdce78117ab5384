/*
 * Runs the TLS client against a loopback server built from OpenSSL and TlsStream, with keys from
 * two throwaway PKIs: one issues the server certificate, and the other is a root that did not
 * issue it. Open accepts the connection and runs the server's handshake eagerly while it waits out
 * the client's Connect. It records each side's failure as text, so every case returns both ends or
 * both reasons. Wait drives the event loop under a deadline. Exchange moves one byte so that TLS
 * 1.3 session tickets reach the client before the next connection starts.
 */
#include "hollis/ingress/tls_client.h"

#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/timer.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hollis/ingress/tls_stream.h"
#include "testing/temp_dir.h"
#include "tools/platform_sim/pki.h"

namespace hollis::ingress {
namespace {

constexpr char kOtherName[] = "ingress.test";  // in the server certificate besides localhost
// Every Wait throws once this passes, so a handshake or read that never ends fails the test
// instead of hanging it.
constexpr auto kDeadline = 10 * kj::SECONDS;

// Deleter, so a server context made in a test is freed when its SslContextPtr leaves scope, even
// after a failed assertion.
struct SslContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextFree>;

// Writes `rootPem` into `folder` under its subject hash, the way a CA folder names its files.
void AddToCaFolder(const std::filesystem::path& folder, const std::string& rootPem) {
  BIO* bio = BIO_new_mem_buf(rootPem.data(), static_cast<int>(rootPem.size()));
  X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(root, nullptr);
  char name[32];
  // OpenSSL's directory lookup finds a root by its subject hash in eight hex digits plus ".0", so
  // the file must bear that name; 32 bytes leave room to spare.
  std::snprintf(name, sizeof(name), "%08lx.0", X509_subject_name_hash(root));
  X509_free(root);
  std::filesystem::create_directories(folder);
  FILE* file = std::fopen((folder / name).c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fwrite(rootPem.data(), 1, rootPem.size(), file);
  std::fclose(file);
}

// kSystem sets no root option, so NewTlsClient loads the system defaults, which lack the ephemeral
// root; kOtherRoot trusts a real root that did not issue the server certificate.
enum class Trust { kFile, kFolder, kOtherRoot, kSystem };

// The server's socket under its TLS, through which a test can also write bytes TLS never made.
class RawTap final : public kj::AsyncIoStream {
 public:
  // Passes every call straight to the socket; it exists only so Connection can keep a pointer for
  // raw writes after TlsStream takes the socket.
  explicit RawTap(kj::Own<kj::AsyncIoStream> inner) : inner_(kj::mv(inner)) {}

  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
    return inner_->tryRead(buffer, minBytes, maxBytes);
  }
  kj::Promise<void> write(const void* buffer, size_t size) override {
    return inner_->write(buffer, size);
  }
  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
    return inner_->write(pieces);
  }
  kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }

 private:
  kj::Own<kj::AsyncIoStream> inner_;
};

// Both ends of one connection on loopback, or why they failed.
struct Connection {
  kj::Own<kj::AsyncIoStream> client;
  std::string clientError;
  kj::Own<TlsStream> server;
  std::string serverError;
  // Points into the RawTap that `server` owns, so it is usable only while `server` lives.
  RawTap* serverSocket = nullptr;  // owned by `server`
};

class TlsClientTest : public ::testing::Test {
 protected:
  ~TlsClientTest() noexcept override = default;

  void SetUp() override {
    auto pki = platform_sim::Pki::CreateEphemeral();
    ASSERT_TRUE(pki.ok());
    auto otherPki = platform_sim::Pki::CreateEphemeral();
    ASSERT_TRUE(otherPki.ok());
    auto server = pki->IssueServerCert({kOtherName});
    ASSERT_TRUE(server.ok());
    caFile_ = dir_.WriteFile("ca.pem", pki->RootCertPem()).string();
    otherCaFile_ = dir_.WriteFile("other-ca.pem", otherPki->RootCertPem()).string();
    caFolder_ = (dir_.path() / "ca").string();
    AddToCaFolder(caFolder_, pki->RootCertPem());
    serverCert_ = dir_.WriteFile("server.crt", server->certPem).string();
    serverKey_ = dir_.WriteFile("server.key", server->keyPem).string();
    // Port 0 lets the system pick a free port, which ConnectTcp reads back with getPort.
    listener_ = io_.provider->getNetwork().parseAddress("127.0.0.1", 0).wait(ws_)->listen();
  }

  SslContextPtr ServerContext(int maxVersion) const {
    SslContextPtr context(SSL_CTX_new(TLS_server_method()));
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that
    // returns a value.
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context.get(), serverCert_.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context.get(), serverKey_.c_str(), SSL_FILETYPE_PEM), 1);
    // Capping the server's version is how the tests force a TLS 1.2 handshake.
    SSL_CTX_set_max_proto_version(context.get(), maxVersion);
    return context;
  }

  // Every call builds a new client with its own session cache, so no case resumes a session
  // another client made.
  std::unique_ptr<TlsClient> Client(Trust trust = Trust::kFile) const {
    TlsClientOptions options;
    if (trust == Trust::kFile) options.caFile = caFile_;
    if (trust == Trust::kFolder) options.caDirectory = caFolder_;
    if (trust == Trust::kOtherRoot) options.caFile = otherCaFile_;
    auto client = NewTlsClient(options);
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
  }

  kj::Own<kj::AsyncIoStream> ConnectTcp() {
    auto address =
        io_.provider->getNetwork().parseAddress("127.0.0.1", listener_->getPort()).wait(ws_);
    return address->connect().wait(ws_);
  }

  // Connects `client` to the loopback server as `host`:`port` (`port` names the session only).
  Connection Open(TlsClient& client, const std::string& host, SSL_CTX* serverContext,
                  uint16_t port = 443) {
    // The server side runs eagerly, so accept and its handshake proceed while Wait drives the
    // client's Connect. Both sides turn failures into text, so a rejected certificate still
    // returns a Connection. Every TCP connection goes to the one listener: `host` decides only
    // what the client checks and sends, and `port` only the session key.
    Connection c;
    auto serverSide =
        listener_->accept()
            .then([serverContext, &c](kj::Own<kj::AsyncIoStream> raw) {
              SSL* ssl = SSL_new(serverContext);
              SSL_set_accept_state(ssl);
              auto tap = kj::heap<RawTap>(kj::mv(raw));
              // Taken before the tap moves into TlsStream; the heap object itself does not move,
              // so the pointer stays valid.
              c.serverSocket = tap.get();
              auto tls = kj::heap<TlsStream>(kj::mv(tap), ssl);
              auto handshake = tls->Handshake();
              return handshake.then([tls = kj::mv(tls)]() mutable { return kj::mv(tls); });
            })
            .then([&c](kj::Own<TlsStream> tls) { c.server = kj::mv(tls); },
                  [&c](kj::Exception&& e) { c.serverError = e.getDescription().cStr(); })
            .eagerlyEvaluate(nullptr);
    Wait(client.Connect(ConnectTcp(), host, port)
             .then([&c](kj::Own<kj::AsyncIoStream> tls) { c.client = kj::mv(tls); },
                   [&c](kj::Exception&& e) { c.clientError = e.getDescription().cStr(); }));
    // Awaited after the client, so the server's stream or its error is stored in `c` before `c` is
    // returned.
    Wait(kj::mv(serverSide));
    return c;
  }

  void Wait(kj::Promise<void> promise) {
    // timeoutAfter races the promise against the timer; a timeout surfaces as an exception thrown
    // from wait.
    io_.provider->getTimer().timeoutAfter(kDeadline, kj::mv(promise)).wait(ws_);
  }

  // The server says one byte, which carries TLS 1.3 session tickets to the client before it.
  void Exchange(Connection& c) {
    // A fatal assertion here leaves only this helper, which is why the resumption test wraps the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(c.client && c.server) << c.clientError;
    Wait(c.server->write("x", 1));
    char byte = 0;
    // Reading makes the client process the tickets the server sent ahead of the byte and hand them
    // to its session cache.
    Wait(c.client->read(&byte, 1));
    EXPECT_EQ(byte, 'x');
  }

  // Members are destroyed in reverse order, so listener_ goes before the event loop it belongs to.
  kj::AsyncIoContext io_ = kj::setupAsyncIo();
  kj::WaitScope& ws_ = io_.waitScope;
  testing_support::TempDir dir_;
  std::string caFile_, otherCaFile_, caFolder_, serverCert_, serverKey_;
  kj::Own<kj::ConnectionReceiver> listener_;
};

TEST_F(TlsClientTest, ChecksThePeersNameAndRoot) {
  struct Case {
    std::string host;
    Trust trust;
    std::string error;       // empty: the handshake succeeds
    const char* serverName;  // what the server saw as SNI
  };
  // Each expected client error is this prefix plus OpenSSL's verification result.
  const std::string verify = "TLS handshake failed: certificate verify failed: ";
  const Case cases[] = {
      {"localhost", Trust::kFile, "", "localhost"},
      {kOtherName, Trust::kFolder, "", kOtherName},
      {"127.0.0.1", Trust::kFile, "", nullptr},
      {"wrong.test", Trust::kFile, verify + "hostname mismatch", nullptr},
      {"127.0.0.2", Trust::kFile, verify + "IP address mismatch", nullptr},
      {"[::1]", Trust::kFile, verify + "IP address mismatch", nullptr},
      {"localhost", Trust::kOtherRoot, verify + "unable to get local issuer certificate", nullptr},
      {"localhost", Trust::kSystem, verify + "unable to get local issuer certificate", nullptr},
  };
  SslContextPtr serverContext = ServerContext(TLS1_3_VERSION);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto client = Client(c.trust);
    Connection connection = Open(*client, c.host, serverContext.get());
    EXPECT_EQ(connection.clientError, c.error);
    if (!c.error.empty()) {
      // The client's alert ends the server's handshake too, so no server stream is left.
      EXPECT_FALSE(connection.server);  // it got the client's alert
      continue;
    }
    ASSERT_TRUE(connection.server);
    // On the server, SSL_get_servername gives the SNI the client sent, or null when it sent none.
    const char* seen = SSL_get_servername(connection.server->ssl(), TLSEXT_NAMETYPE_host_name);
    EXPECT_EQ(seen == nullptr ? "(none)" : seen,
              std::string(c.serverName == nullptr ? "(none)" : c.serverName));
  }
}

TEST_F(TlsClientTest, RefusesAnUnreadableRootFile) {
  // The fields go in order caFile, then caDirectory. A missing file makes loading the roots fail,
  // and the message names where they came from.
  auto client = NewTlsClient({(dir_.path() / "missing.pem").string(), ""});
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.error().message().find("TLS trusted roots from "), std::string::npos);
}

// The server reads and writes back what it got until the client ends its side.
kj::Promise<void> Echo(TlsStream& server, kj::byte* buffer, size_t echoed, bool requestKeyUpdate) {
  // Reads at most 16 KiB into the one buffer and writes it back before the next read, so the
  // buffer is never overwritten while a write still uses it. A zero-byte read means the client
  // shut down writing.
  return server.tryRead(buffer, 1, 16 * 1024)
      .then([&server, buffer, echoed, requestKeyUpdate](size_t n) -> kj::Promise<void> {
        if (n == 0) {
          server.shutdownWrite();
          return kj::READY_NOW;
        }
        // Midway the client must answer a key update while its own write is in flight.
        if (requestKeyUpdate && echoed < 256 * 1024 && echoed + n >= 256 * 1024) {
          // Requested only on the read that crosses 256 KiB: with echoed at 250 KiB and n at 16
          // KiB, the sum reaches 266 KiB, and later calls start at or past 256 KiB.
          EXPECT_EQ(SSL_key_update(server.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
        }
        return server.write(buffer, n).then([&server, buffer, echoed, n, requestKeyUpdate] {
          return Echo(server, buffer, echoed + n, requestKeyUpdate);
        });
      });
}

// Writes `data` as pieces: a few bytes gathered with the next piece, then a large one.
kj::Promise<void> WriteAll(kj::AsyncIoStream& stream, const std::vector<kj::byte>& data,
                           size_t from) {
  if (from == data.size()) {
    stream.shutdownWrite();
    return kj::READY_NOW;
  }
  // Each round sends 7 plus up to 70001 bytes. A mebibyte therefore takes 14 rounds of 70008 bytes
  // and a last one of 7 plus 68457; when `from` reaches the end, the write side is shut down.
  size_t head = std::min<size_t>(7, data.size() - from);
  size_t body = std::min<size_t>(70001, data.size() - from - head);
  auto pieces = kj::heapArray<kj::ArrayPtr<const kj::byte>>(
      {kj::arrayPtr(data.data() + from, head), kj::arrayPtr(data.data() + from + head, body)});
  // attach keeps the pieces array alive until the gathered write finishes.
  auto written = stream.write(pieces);
  return written.attach(kj::mv(pieces)).then([&stream, &data, from, head, body] {
    return WriteAll(stream, data, from + head + body);
  });
}

TEST_F(TlsClientTest, EchoesAMebibyteEachWayWhileReadingAndWriting) {
  struct Case {
    const char* name;
    int maxVersion;
    bool keyUpdate;
  };
  const Case cases[] = {
      {"TLS 1.3", TLS1_3_VERSION, false},
      {"TLS 1.3 with a key update", TLS1_3_VERSION, true},
      {"TLS 1.2", TLS1_2_VERSION, false},
  };
  std::vector<kj::byte> data(1024 * 1024);
  // Each 4096-byte block is shifted by its index, so a block delivered twice or out of place
  // changes the bytes compared.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<kj::byte>(i * 7 + i / 4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SslContextPtr serverContext = ServerContext(c.maxVersion);
    auto client = Client();
    Connection connection = Open(*client, "localhost", serverContext.get());
    ASSERT_TRUE(connection.client && connection.server) << connection.clientError;
    auto buffer = kj::heapArray<kj::byte>(16 * 1024);
    // The echo writes back before it reads more, so the client must read while it writes;
    // otherwise both directions fill up and stall.
    auto echo = Echo(*connection.server, buffer.begin(), 0, c.keyUpdate).eagerlyEvaluate(nullptr);
    kj::Array<kj::byte> received;
    auto reading = connection.client->readAllBytes().then(
        [&received](kj::Array<kj::byte> bytes) { received = kj::mv(bytes); });
    kj::Vector<kj::Promise<void>> both;
    both.add(WriteAll(*connection.client, data, 0));
    both.add(kj::mv(reading));
    // Both the client's writes and its read to the end must finish. The read ends only after the
    // server sees the client's shutdown and shuts down its own side.
    Wait(kj::joinPromises(both.releaseAsArray()));
    Wait(kj::mv(echo));
    ASSERT_EQ(received.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), received.begin()));
  }
}

TEST_F(TlsClientTest, PumpsAStreamInUpToTheAmountAsked) {
  SslContextPtr serverContext = ServerContext(TLS1_3_VERSION);
  auto client = Client();
  Connection connection = Open(*client, "localhost", serverContext.get());
  ASSERT_TRUE(connection.client && connection.server) << connection.clientError;
  std::vector<kj::byte> data(1024 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<kj::byte>(i * 13 + i / 1000);
  // Dropping pipe.out after the whole mebibyte is written gives the pipe's reader an end, which
  // lets the second pumpTo finish.
  auto pipe = io_.provider->newOneWayPipe();
  auto feeding = pipe.out->write(data.data(), data.size())
                     .then([&pipe] { pipe.out = nullptr; })
                     .eagerlyEvaluate(nullptr);
  kj::Array<kj::byte> received;
  auto receiving = connection.server->readAllBytes()
                       .then([&received](kj::Array<kj::byte> bytes) { received = kj::mv(bytes); })
                       .eagerlyEvaluate(nullptr);
  // The first pump must stop at exactly 614403 bytes. The second takes the remaining 434173 until
  // the pipe ends, 1048576 bytes in all.
  const uint64_t firstPart = 600 * 1024 + 3;
  uint64_t pumped = 0;
  Wait(pipe.in->pumpTo(*connection.client, firstPart).then([&pumped](uint64_t n) { pumped = n; }));
  EXPECT_EQ(pumped, firstPart);
  Wait(pipe.in->pumpTo(*connection.client).then([&pumped](uint64_t n) { pumped += n; }));
  EXPECT_EQ(pumped, data.size());
  // Only the client's shutdown lets the server's readAllBytes finish.
  connection.client->shutdownWrite();
  Wait(kj::mv(feeding));
  Wait(kj::mv(receiving));
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), received.begin()));
}

TEST_F(TlsClientTest, ResumesTheLastSessionOfTheSameHostAndPort) {
  for (int maxVersion : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(maxVersion);
    SslContextPtr serverContext = ServerContext(maxVersion);
    auto client = Client();
    struct Step {
      std::string host;
      uint16_t port;
      bool resumed;
    };
    const Step steps[] = {
        {"localhost", 443, false}, {"localhost", 443, true}, {"localhost", 8443, false},
        {"127.0.0.1", 443, false}, {"localhost", 443, true},
    };
    for (const Step& step : steps) {
      Connection connection = Open(*client, step.host, serverContext.get(), step.port);
      // Without the exchange, a TLS 1.3 ticket could still be unread when the next connection
      // starts.
      ASSERT_NO_FATAL_FAILURE(Exchange(connection));
      // Read on the server's SSL object, which reports whether the handshake reused a session.
      EXPECT_EQ(SSL_session_reused(connection.server->ssl()) == 1, step.resumed)
          << step.host << ":" << step.port;
    }
  }
}

TEST_F(TlsClientTest, ThePeerClosingEndsReads) {
  SslContextPtr serverContext = ServerContext(TLS1_3_VERSION);
  auto client = Client();
  // With close_notify the server ends its side properly; without it, dropping the server closes
  // the socket bare. Either way, the client's readAllText must end with the text it got rather
  // than an error.
  for (bool closeNotify : {true, false}) {
    SCOPED_TRACE(closeNotify ? "with close_notify" : "without close_notify");
    Connection connection = Open(*client, "localhost", serverContext.get());
    ASSERT_TRUE(connection.client && connection.server) << connection.clientError;
    Wait(connection.server->write("bye", 3));
    if (closeNotify) {
      connection.server->shutdownWrite();
    } else {
      connection.server = nullptr;
    }
    kj::String text;
    Wait(connection.client->readAllText().then([&text](kj::String t) { text = kj::mv(t); }));
    EXPECT_EQ(std::string(text.cStr()), "bye");
  }
}

TEST_F(TlsClientTest, AHandshakeWithAPeerThatIsNotTlsFails) {
  struct Case {
    const char* name;
    std::string peerSays;
    std::string error;
    kj::Exception::Type type;
  };
  const Case cases[] = {
      {"plain HTTP", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
       "TLS handshake failed: wrong version number", kj::Exception::Type::FAILED},
      {"closes at once", "", "TLS handshake failed: unexpected eof while reading",
       kj::Exception::Type::DISCONNECTED},
  };
  auto client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer takes the client's hello, answers and ends its side, but keeps the socket open
    // until the client is done, so that nothing it left unread resets the connection.
    kj::Own<kj::AsyncIoStream> peerSocket;
    // The client's hello is read only so the reply follows it; its contents are not checked.
    char hello[4096];
    auto peer =
        listener_->accept()
            .then([&](kj::Own<kj::AsyncIoStream> raw) {
              peerSocket = kj::mv(raw);
              return peerSocket->tryRead(hello, 1, sizeof(hello));
            })
            .then([&](size_t) { return peerSocket->write(c.peerSays.data(), c.peerSays.size()); })
            .then([&] { peerSocket->shutdownWrite(); })
            .eagerlyEvaluate(nullptr);
    std::string error;
    // Neither case expects OVERLOADED, so a type left unset fails the comparison.
    auto type = kj::Exception::Type::OVERLOADED;
    Wait(client->Connect(ConnectTcp(), "localhost", 443)
             .then([](kj::Own<kj::AsyncIoStream>) { ADD_FAILURE() << "handshake succeeded"; },
                   [&error, &type](kj::Exception&& e) {
                     error = e.getDescription().cStr();
                     type = e.getType();
                   }));
    Wait(kj::mv(peer));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(type, c.type);
  }
}

TEST_F(TlsClientTest, AForgedRecordFailsTheReadAfterTheGoodBytes) {
  SslContextPtr serverContext = ServerContext(TLS1_3_VERSION);
  auto client = Client();
  Connection connection = Open(*client, "localhost", serverContext.get());
  ASSERT_TRUE(connection.client && connection.server) << connection.clientError;
  Wait(connection.server->write("hello", 5));
  kj::byte forged[5 + 32] = {0x17, 0x03, 0x03, 0x00, 0x20};  // application data, zeros for a tag
  // Written through the raw socket, so it bypasses the server's TLS and its tag cannot verify.
  Wait(connection.serverSocket->write(forged, sizeof(forged)));

  char buffer[64];
  size_t got = 0;
  // The first read yields only the bytes of the genuine record; the failure comes on the next
  // read, not in place of the good data.
  Wait(connection.client->tryRead(buffer, 1, sizeof(buffer)).then([&got](size_t n) { got = n; }));
  EXPECT_EQ(std::string(buffer, got), "hello");
  std::string error;
  Wait(connection.client->tryRead(buffer, 1, sizeof(buffer))
           .then([](size_t) { ADD_FAILURE() << "read the forged record"; },
                 [&error](kj::Exception&& e) { error = e.getDescription().cStr(); }));
  EXPECT_EQ(error, "TLS read failed: decryption failed or bad record mac");
}

// Passes when dropping each pending promise, and then the stream, neither crashes nor hangs.
TEST_F(TlsClientTest, DroppingWorkInFlightIsSafe) {
  SslContextPtr serverContext = ServerContext(TLS1_3_VERSION);
  auto client = Client();

  // Mid-handshake: the peer accepts but never answers.
  auto silent = listener_->accept();
  auto handshake = client->Connect(ConnectTcp(), "localhost", 443);
  // poll runs the loop and shows the handshake still waiting for a reply.
  EXPECT_FALSE(handshake.poll(ws_));
  handshake = nullptr;

  // A read the server never answers and a write it never takes, both pending.
  Connection connection = Open(*client, "localhost", serverContext.get());
  ASSERT_TRUE(connection.client && connection.server) << connection.clientError;
  // The code expects this write to stay pending, since the server never reads.
  std::vector<kj::byte> big(8 * 1024 * 1024);
  char buffer[64];
  auto read = connection.client->tryRead(buffer, 1, sizeof(buffer));
  auto write = connection.client->write(big.data(), big.size());
  EXPECT_FALSE(read.poll(ws_));
  EXPECT_FALSE(write.poll(ws_));
  // The promises go before the stream they use.
  read = nullptr;
  write = nullptr;
  connection.client = nullptr;
}

}  // namespace
}  // namespace hollis::ingress
