#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include "common/credentials/local_credential_loader.h"
#include "common/signing/orv_header_service.h"
#include "common/signing/signature.h"
#include "common/signing/uuid.h"
#include "common/util/hex.h"
#include "testing/temp_dir.h"
#include "testing/test_credentials.h"

namespace common::signing {
namespace {

using credentials::LocalCredentialLoader;
using testing_support::TempDir;

// HMAC computed here with OpenSSL directly, from the key file's DER bytes.
std::string IndependentSignature(const std::string& keyDer, const std::string& message) {
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(keyDer.data()), keyDer.size(), key);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, sizeof(key), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  return util::Base64Encode(std::string_view(reinterpret_cast<char*>(mac), len));
}

TEST(Signature, MatchesAnIndependentHmac) {
  TempDir dir;
  auto creds = testing_support::WriteHostCredentials(dir.path());
  LocalCredentialLoader loader(dir.path().string());

  http::HeaderMap h;
  h.Set("domain-id", "d0d0");
  h.Set("Message-ID", "11111111-2222-4333-8444-555555555555");
  h.Set("Event-Type", "osquery");
  h.Set("EVENT-SUBTYPE", "inv-1");
  const std::string body = R"({"a":1})";
  EXPECT_EQ(
      GenerateSignature(loader, h, body),
      "HmacSHA256 Signature=" + IndependentSignature(creds.keyDer,
                                                     "d0d011111111-2222-4333-8444-555555555555"
                                                     "osqueryinv-1" +
                                                         body));
}

TEST(Signature, AbsentEventHeadersAndEmptyBody) {
  TempDir dir;
  auto creds = testing_support::WriteHostCredentials(dir.path());
  LocalCredentialLoader loader(dir.path().string());
  const std::string domain(40, 'a');
  const std::string message = *NewUUID();
  http::HeaderMap h;
  h.Set("Domain-ID", domain);
  h.Set("Message-ID", message);
  ASSERT_EQ((domain + message).size(), 76u);
  std::string sig = BuildSignature(h, "", *loader.ReadHashedKey());
  EXPECT_EQ(sig.size(), 44u);
  EXPECT_EQ(sig, IndependentSignature(creds.keyDer, domain + message));
}

TEST(Signature, NewKeyTakesEffectOnNextRequest) {
  TempDir dir;
  testing_support::WriteHostCredentials(dir.path());
  LocalCredentialLoader loader(dir.path().string());
  http::HeaderMap h;
  h.Set("Domain-ID", "x");
  std::string first = GenerateSignature(loader, h, "body");
  testing_support::WriteHostCredentials(dir.path());
  EXPECT_NE(GenerateSignature(loader, h, "body"), first);
}

TEST(Signature, UnreadableKeyGivesEmptyAuthorization) {
  TempDir dir;
  LocalCredentialLoader loader(dir.path().string());
  EXPECT_EQ(GenerateSignature(loader, http::HeaderMap(), "body"), "");
}

TEST(UUID, Version4AndUnique) {
  const RE2 shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = NewUUID();
  auto b = NewUUID();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(RE2::FullMatch(*a, shape)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(Credentials, FingerprintAndKeyHash) {
  TempDir dir;
  auto creds = testing_support::WriteHostCredentials(dir.path());
  LocalCredentialLoader loader(dir.path().string());
  unsigned char sha1[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(creds.certDer.data()), creds.certDer.size(), sha1);
  EXPECT_EQ(*loader.ReadFingerPrint(), std::string(reinterpret_cast<char*>(sha1), sizeof(sha1)));
  EXPECT_TRUE(loader.Certificate().ok());
  EXPECT_EQ(loader.ReadHashedKey()->size(), 32u);
}

TEST(Credentials, CertificateWithTrailingBytesIsRefused) {
  TempDir dir;
  auto creds = testing_support::WriteHostCredentials(dir.path());
  LocalCredentialLoader loader(dir.path().string());
  for (std::string extra : {std::string(1, '\0'), std::string("tail"), creds.certDer}) {
    std::string der = creds.certDer + extra;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio(bio, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                  static_cast<long>(der.size()));
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    dir.WriteFile("client.crt", std::string(data, static_cast<size_t>(len)));
    BIO_free(bio);
    auto fp = loader.ReadFingerPrint();
    ASSERT_FALSE(fp.ok());
    EXPECT_EQ(fp.error().message(), "x509: trailing data");
    ASSERT_FALSE(loader.Certificate().ok());
    EXPECT_EQ(loader.Certificate().error().message(), "x509: trailing data");
  }
}

TEST(Credentials, Errors) {
  TempDir dir;
  LocalCredentialLoader loader(dir.path().string());
  dir.WriteFile("client.crt", "no pem here");
  EXPECT_EQ(loader.ReadFingerPrint().error().message(),
            "got empty block on Decode of the certificate pem bytes");
  dir.WriteFile("client.key", "no pem here");
  EXPECT_EQ(loader.ReadHashedKey().error().message(), "unable to load private key");
  dir.WriteFile("client.key",
                "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
  EXPECT_EQ(loader.ReadHashedKey().error().message(), "error, no private key block type");
  dir.WriteFile("client.key",
                "-----BEGIN RSA PRIVATE KEY-----\nAAECAw==\n-----END RSA PRIVATE KEY-----\n");
  unsigned char want[SHA256_DIGEST_LENGTH];
  const unsigned char raw[] = {0, 1, 2, 3};
  SHA256(raw, sizeof(raw), want);
  EXPECT_EQ(*loader.ReadHashedKey(), std::string(reinterpret_cast<char*>(want), sizeof(want)));
}

class HeaderServiceTest : public ::testing::Test {
 protected:
  HeaderServiceTest()
      : creds_(testing_support::WriteHostCredentials(dir_.path())),
        service_(std::make_shared<LocalCredentialLoader>(dir_.path().string()),
                 "0123456789abcdef0123456789abcdef") {
    service_.AddProvider({"ingress", 99,
                          [](const OutgoingRequest& r) { return r.host == "us1.api.test"; },
                          [](OrvHeaderService& s, OutgoingRequest& r) -> Status {
                            if (auto st = s.setDomainID(r); !st) return st;
                            s.setClientID(r);
                            if (auto st = s.setMessageID(r); !st) return st;
                            if (auto st = s.setAuthorization(r); !st) return st;
                            s.delComponentID(r);
                            return Status::Ok();
                          }});
    service_.AddProvider({"storage", 10,
                          [](const OutgoingRequest& r) { return r.host == "us1.storage.test"; },
                          [](OrvHeaderService& s, OutgoingRequest& r) -> Status {
                            s.setClientID(r);
                            if (auto st = s.setMessageID(r); !st) return st;
                            s.delComponentID(r);
                            return Status::Ok();
                          }});
  }
  TempDir dir_;
  testing_support::HostCredentials creds_;
  OrvHeaderService service_;
};

TEST_F(HeaderServiceTest, SignsApiRequestsOverTheBodySent) {
  OutgoingRequest r{"https://us1.api.test/v1/x", "us1.api.test", {}, std::string("payload")};
  r.headers.Set("Component-ID", "Ostrel");
  r.headers.Set("Event-Type", "e");
  ASSERT_TRUE(service_.SetAll(r).ok());
  EXPECT_FALSE(r.headers.Has("Component-ID"));
  EXPECT_EQ(r.headers.Get("Client-ID"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r.headers.Get("Domain-ID").size(), 40u);
  EXPECT_EQ(
      r.headers.Get("Authorization"),
      "HmacSHA256 Signature=" +
          IndependentSignature(creds_.keyDer, r.headers.Get("Domain-ID") +
                                                  r.headers.Get("Message-ID") + "e" + *r.body));
  EXPECT_EQ(*r.body, "payload");
}

TEST_F(HeaderServiceTest, StorageRequestsAreNotSigned) {
  OutgoingRequest r{"https://us1.storage.test/up", "us1.storage.test", {}, std::string("x")};
  ASSERT_TRUE(service_.SetAll(r).ok());
  EXPECT_FALSE(r.headers.Has("Authorization"));
  EXPECT_FALSE(r.headers.Has("Domain-ID"));
  EXPECT_EQ(r.headers.Get("Message-ID").size(), 36u);
}

TEST_F(HeaderServiceTest, Errors) {
  OutgoingRequest noUrl;
  EXPECT_EQ(service_.SetAll(noUrl).error().message(), "missing URL");
  OutgoingRequest other{"https://elsewhere/", "elsewhere", {}, std::string()};
  EXPECT_EQ(service_.SetAll(other).error().message(),
            "unknown URL; no matched header provider for host name elsewhere");
  OutgoingRequest noBody{"https://us1.api.test/", "us1.api.test", {}, std::nullopt};
  EXPECT_EQ(service_.SetAll(noBody).error().message(), "Bad request");
}

}  // namespace
}  // namespace common::signing
