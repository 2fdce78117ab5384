#include "tools/platform_sim/pki.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "common/util/hex.h"
#include "testing/temp_dir.h"
#include "testing/test_credentials.h"
#include "tools/platform_sim/digest.h"
#include "tools/platform_sim/file_util.h"
#include "tools/platform_sim/host_identity.h"
#include "tools/platform_sim/script_signer.h"

namespace platform_sim {
namespace {

std::vector<X509Ptr> ParseChain(const std::string& pem) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(c);
  BIO_free(bio);
  return out;
}

std::string NameEntry(X509_NAME* name) {
  char buf[256];
  X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof(buf));
  return buf;
}

unsigned Mode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PkiTest, ServerCertificateCoversRequestedHostsAndLoopback) {
  auto pki = Pki::CreateEphemeral();
  ASSERT_TRUE(pki.ok()) << pki.error().message();
  auto issued = pki->IssueServerCert({"us1.api.orvane.example", "us1.storage.orvane.example"});
  ASSERT_TRUE(issued.ok()) << issued.error().message();
  auto chain = ParseChain(issued->certPem);
  ASSERT_EQ(chain.size(), 1u);
  X509* cert = chain[0].get();
  for (const char* host : {"us1.api.orvane.example", "us1.storage.orvane.example", "localhost"}) {
    EXPECT_EQ(X509_check_host(cert, host, 0, 0, nullptr), 1) << host;
  }
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_NE(X509_check_host(cert, "us2.api.orvane.example", 0, 0, nullptr), 1);

  auto roots = ParseChain(pki->RootCertPem());
  EVP_PKEY* rootKey = X509_get0_pubkey(roots.at(0).get());
  EXPECT_EQ(X509_verify(cert, rootKey), 1);
}

TEST(PkiTest, RefusesWildcardsAndOddNames) {
  auto pki = Pki::CreateEphemeral();
  ASSERT_TRUE(pki.ok());
  EXPECT_FALSE(pki->IssueServerCert({"*.orvane.example"}).ok());
  EXPECT_FALSE(pki->IssueServerCert({"a.example,DNS:evil"}).ok());
  EXPECT_FALSE(pki->IssueServerCert({""}).ok());
}

TEST(PkiTest, StateFolderIsCreatedOnceAndReused) {
  testing_support::TempDir dir;
  auto first = Pki::LoadOrCreate(dir.path() / "state");
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = Pki::LoadOrCreate(dir.path() / "state");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(first->RootCertPem(), second->RootCertPem());
  EXPECT_EQ(first->SignerCertPem(), second->SignerCertPem());
  EXPECT_EQ(Mode(dir.path() / "state" / "ca.key"), 0600u);
  EXPECT_EQ(Mode(dir.path() / "state" / "signer.key"), 0600u);

  // A lost signer is replaced without touching the root that hosts trust.
  std::filesystem::remove(dir.path() / "state" / "signer.key");
  auto third = Pki::LoadOrCreate(dir.path() / "state");
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(third->RootCertPem(), first->RootCertPem());
  EXPECT_NE(third->SignerCertPem(), first->SignerCertPem());

  ASSERT_TRUE(second->WriteServerCert(dir.path() / "state", {"h.example"}).ok());
  EXPECT_EQ(Mode(dir.path() / "state" / "server.key"), 0600u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "state" / "server.crt"));
}

TEST(PkiTest, HostCredsCarryLeafSignerAndRoot) {
  testing_support::TempDir dir;
  auto pki = Pki::CreateEphemeral();
  ASSERT_TRUE(pki.ok());
  ASSERT_TRUE(WriteHostCreds(*pki, dir.path() / "host", "test-host").ok());

  auto key = ReadWholeFile(dir.path() / "host" / "ssl" / "client.key");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(Mode(dir.path() / "host" / "ssl" / "client.key"), 0600u);

  auto crt = ReadWholeFile(dir.path() / "host" / "ssl" / "client.crt");
  ASSERT_TRUE(crt.ok());
  auto chain = ParseChain(*crt);
  ASSERT_EQ(chain.size(), 3u);
  // Leaf first, not a CA.
  EXPECT_EQ(NameEntry(X509_get_subject_name(chain[0].get())), "test-host");
  EXPECT_EQ(X509_check_ca(chain[0].get()), 0);
  // The script-signing intermediate: a CA whose issuer differs from its subject.
  EXPECT_NE(X509_check_ca(chain[1].get()), 0);
  EXPECT_NE(NameEntry(X509_get_subject_name(chain[1].get())),
            NameEntry(X509_get_issuer_name(chain[1].get())));
  // The self-signed root last.
  EXPECT_EQ(NameEntry(X509_get_subject_name(chain[2].get())),
            NameEntry(X509_get_issuer_name(chain[2].get())));
}

TEST(HostIdentityTest, FingerprintAndHashedKeyFromFirstPemBlocks) {
  testing_support::TempDir dir;
  testing_support::HostCredentials creds =
      testing_support::WriteHostCredentials(dir.path() / "ssl");
  // A CA block after the host's certificate does not change the identity.
  dir.WriteFile("ssl/client.crt", creds.certPem + creds.certPem);
  auto id = LoadHostIdentity(dir.path());
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->domainId, common::util::HexEncode(Sha1(creds.certDer)));
  EXPECT_EQ(id->hashedKey, Sha256(creds.keyDer));
}

TEST(HostIdentityTest, MissingOrEmptyFilesFail) {
  testing_support::TempDir dir;
  EXPECT_FALSE(LoadHostIdentity(dir.path()).ok());
  dir.WriteFile("ssl/client.crt", "no pem here");
  dir.WriteFile("ssl/client.key", "nor here");
  auto id = LoadHostIdentity(dir.path());
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().message().find("no PEM block"), std::string::npos);
}

TEST(ScriptSignerTest, SignatureVerifiesWithTheSignerCertificate) {
  auto pki = Pki::CreateEphemeral();
  ASSERT_TRUE(pki.ok());
  const std::string doc = R"({"commands":["echo hi"]})";
  auto s = ScriptSigner(*pki).Sign(doc, 1700000000);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->sha256Checksum, common::util::HexEncode(Sha256(doc)));
  EXPECT_EQ(SignedMessage(s->sha256Checksum, 1700000000),
            Base64(R"({"sha256Checksum":")" + s->sha256Checksum + R"(","expiry":1700000000})"));

  // Decode the Base64 signature and check it against the signer's public key.
  std::string sig(s->signature.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sig.data()),
                          reinterpret_cast<const unsigned char*>(s->signature.data()),
                          static_cast<int>(s->signature.size()));
  ASSERT_GT(n, 0);
  while (!s->signature.empty() && s->signature.back() == '=' && n > 0) {
    s->signature.pop_back();
    --n;
  }
  sig.resize(static_cast<size_t>(n));
  auto signer = ParseChain(pki->SignerCertPem());
  std::string msg = SignedMessage(s->sha256Checksum, 1700000000);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr,
                                 X509_get0_pubkey(signer.at(0).get())),
            1);
  EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
            1);
  EVP_MD_CTX_free(ctx);
}

}  // namespace
}  // namespace platform_sim
