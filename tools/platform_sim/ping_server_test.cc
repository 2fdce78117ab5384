/*
 * Tests PingServer over loopback with a fresh in-memory PKI for each test. Each test gets a server
 * certificate from that PKI's root and a server on a free port that trusts the root for clients,
 * then checks plain probes and TLS agent pings against the server's counters.
 */
#include "tools/platform_sim/ping_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/platform_sim/pki.h"

namespace platform_sim {
namespace {

int Connect(unsigned port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

class PingServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = Pki::CreateEphemeral();
    ASSERT_TRUE(pki.ok());
    pki_ = std::make_unique<Pki>(std::move(*pki));
    auto server = pki_->IssueServerCert({"us.orvane.example"});
    ASSERT_TRUE(server.ok());
    auto started =
        PingServer::Start({"127.0.0.1:0", server->certPem, server->keyPem, pki_->RootCertPem()});
    ASSERT_TRUE(started.ok()) << started.error().message();
    server_ = std::move(*started);
  }

  // Runs a TLS client; true when the agent ping got a reply.
  bool AgentPing(const CertAndKey* client) {
    // A client context verifies no server certificate by default, so only the server's check of
    // the client is under test.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (client != nullptr) {
      BIO* b = BIO_new_mem_buf(client->certPem.data(), static_cast<int>(client->certPem.size()));
      // Only the first PEM block is loaded. It is the leaf, which the root signed directly, so the
      // server needs no chain to verify it.
      X509* leaf = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
      SSL_CTX_use_certificate(ctx, leaf);
      X509_free(leaf);
      BIO_free(b);
      b = BIO_new_mem_buf(client->keyPem.data(), static_cast<int>(client->keyPem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
      SSL_CTX_use_PrivateKey(ctx, key);
      EVP_PKEY_free(key);
      BIO_free(b);
    }
    int fd = Connect(server_->port());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool ok = false;
    if (SSL_connect(ssl) == 1) {
      SSL_write(ssl, "agent ping", 10);
      char buf[64];
      // `ok` needs both the handshake and a reply, so a rejection seen at either step returns
      // false.
      ok = SSL_read(ssl, buf, sizeof buf) > 0;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return ok;
  }

  std::unique_ptr<Pki> pki_;
  std::unique_ptr<PingServer> server_;
};

TEST_F(PingServerTest, PlainProbeGetsAReply) {
  int fd = Connect(server_->port());
  ASSERT_EQ(send(fd, "ORVANE.PING", 11, 0), 11);
  char buf[64];
  EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0);
  close(fd);
  EXPECT_EQ(server_->plainPings(), 1u);
}

TEST_F(PingServerTest, AgentPingNeedsAClientCertificateFromThePlatformCa) {
  auto host = pki_->IssueClientCert("host");
  ASSERT_TRUE(host.ok());
  EXPECT_TRUE(AgentPing(&*host));
  EXPECT_EQ(server_->agentPings(), 1u);

  // First no certificate, then a certificate from an unrelated CA: both are refused, and the
  // counter stays at one.
  EXPECT_FALSE(AgentPing(nullptr));
  auto other = Pki::CreateEphemeral();
  auto stranger = other->IssueClientCert("stranger");
  EXPECT_FALSE(AgentPing(&*stranger));
  EXPECT_EQ(server_->agentPings(), 1u);
}

TEST_F(PingServerTest, ConnectOnlyProbesDoNotStopIt) {
  // A connection closed without sending data must not end the server's loop; the next probe still
  // gets its reply.
  close(Connect(server_->port()));
  int fd = Connect(server_->port());
  ASSERT_EQ(send(fd, "ORVANE.PING", 11, 0), 11);
  char buf[64];
  EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0);
  close(fd);
}

}  // namespace
}  // namespace platform_sim
