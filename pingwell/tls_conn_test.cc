/*
 * Tests for LoadTlsSettings and TlsClient. They use a P-256 self-signed certificate made in
 * memory, which serves as client certificate and also as CA. Covered are a missing or unparsable
 * file, a passphrase-protected key, a key path holding a FIFO or an oversized file, and a
 * handshake against a listener that never answers, which must end at its deadline.
 */
#include "pingwell/tls_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace pingwell {
namespace {

// A throwaway self-signed client certificate and key, PEM; the key encrypted with `passphrase`
// when one is given.
std::pair<std::string, std::string> SelfSigned(const char* passphrase = nullptr) {
  // Serial 1, valid from now for one hour, subject and issuer both CN "test", signed with its own
  // key using SHA-256.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  // Writes through a memory BIO and copies the buffered bytes out before freeing it.
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  };
  std::string certPem = pem([cert](BIO* b) { PEM_write_bio_X509(b, cert); });
  // With a passphrase the key is encrypted with AES-128-CBC, and its PEM then carries "ENCRYPTED",
  // which the next test asserts.
  std::string keyPem = pem([key, passphrase](BIO* b) {
    PEM_write_bio_PrivateKey(b, key, passphrase ? EVP_aes_128_cbc() : nullptr, nullptr, 0, nullptr,
                             const_cast<char*>(passphrase));
  });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {certPem, keyPem};
}

// The empty folder fails at the first read. Using the certificate as its own CA loads fine. With
// both certificate and key broken, the error names the certificate, since it loads first; the CA
// file passes the marker check.
TEST(LoadTlsSettings, MissingOrBrokenFilesFail) {
  testing_support::TempDir dir;
  EXPECT_FALSE(LoadTlsSettings(dir.path().string()).ok());
  auto [crt, key] = SelfSigned();
  dir.WriteFile("client.crt", crt);
  dir.WriteFile("client.key", key);
  dir.WriteFile("cafile.pem", crt);
  EXPECT_TRUE(LoadTlsSettings(dir.path().string()).ok());
  dir.WriteFile("client.crt", "not a certificate");
  dir.WriteFile("client.key", "not a key");
  dir.WriteFile("cafile.pem", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  auto s = LoadTlsSettings(dir.path().string());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("tls: client certificate"), std::string::npos)
      << s.error().message();
}

// RefusePassphrase makes this fail at once instead of prompting on the terminal.
TEST(LoadTlsSettings, AnEncryptedKeyFailsWithoutAskingForItsPassphrase) {
  testing_support::TempDir dir;
  auto [crt, key] = SelfSigned("secret");
  ASSERT_NE(key.find("ENCRYPTED"), std::string::npos);
  dir.WriteFile("client.crt", crt);
  dir.WriteFile("client.key", key);
  dir.WriteFile("cafile.pem", crt);
  auto s = LoadTlsSettings(dir.path().string());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("client.key is protected by a passphrase"), std::string::npos)
      << s.error().message();
}

// A FIFO at the key's path would block a plain read forever; a huge file would be read whole.
TEST(LoadTlsSettings, AKeyThatIsAFifoOrHugeFailsAtOnce) {
  // The certificate and CA are valid, so only the key path decides each outcome.
  testing_support::TempDir dir;
  auto [crt, key] = SelfSigned();
  dir.WriteFile("client.crt", crt);
  dir.WriteFile("cafile.pem", crt);
  const std::string keyPath = (dir.path() / "client.key").string();
  ASSERT_EQ(::mkfifo(keyPath.c_str(), 0600), 0);
  auto fifo = LoadTlsSettings(dir.path().string());
  ASSERT_FALSE(fifo.ok());
  EXPECT_NE(fifo.error().message().find("not a regular file"), std::string::npos)
      << fifo.error().message();
  ::unlink(keyPath.c_str());
  // 2 MiB of newlines puts the file past the 1 MiB bound.
  dir.WriteFile("client.key", key + std::string(2 << 20, '\n'));
  auto huge = LoadTlsSettings(dir.path().string());
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().message().find("too large"), std::string::npos) << huge.error().message();
}

// A server that completes TCP connections (the kernel's backlog) but never speaks.
TEST(TlsClient, HandshakeEndsByItsDeadline) {
  // The kernel completes TCP connections up to the backlog of 4 without accept, so the ClientHello
  // sits unanswered.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  auto tcp = DialTcp("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), std::chrono::seconds(5));
  ASSERT_TRUE(tcp.ok()) << tcp.error().message();

  TlsSettings s;
  std::tie(s.clientCertPem, s.clientKeyPem) = SelfSigned();
  s.caPem = s.clientCertPem;
  // An IP literal, so Configure takes the IP-check path and sends no SNI.
  s.serverName = "127.0.0.1";
  const auto start = Clock::now();
  // The 200 ms deadline must end the handshake with "i/o timeout". Finishing in under 5 s shows
  // that it, rather than the dial timeout, ended the wait.
  auto tls = TlsClient(std::move(*tcp), s, start + std::chrono::milliseconds(200));
  ASSERT_FALSE(tls.ok());
  EXPECT_NE(tls.error().message().find("i/o timeout"), std::string::npos) << tls.error().message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  close(listener);
}

}  // namespace
}  // namespace pingwell
