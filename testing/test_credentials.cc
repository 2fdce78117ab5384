/*
 * Builds throw-away host credentials for tests: a fresh P-256 EC key and a self-signed certificate
 * for it, valid from one hour ago to 365 days ahead. Each is returned twice, as PEM text and as
 * DER bytes. WriteHostCredentials makes one such set and stores the two PEM texts as client.crt
 * and client.key in a folder.
 */
#include "testing/test_credentials.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <stdexcept>

namespace testing_support {
namespace {

// BIO_get_mem_data returns the length and points data at the BIO's own buffer. The buffer is
// copied into the string here, so the caller can free the BIO right after.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

HostCredentials MakeHostCredentials() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("key generation failed");
  X509* cert = X509_new();
  // X.509 versions count from zero, so the value 2 marks a version 3 certificate.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // notBefore is set 3600 s before the current time, and notAfter 3600 × 24 × 365 s after it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test host"), -1, -1, 0);
  // The issuer name is the subject name, and the certificate is signed with its own key, which
  // makes it self-signed.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());

  HostCredentials c;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  c.certPem = BioText(bio);
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  // There is no cipher and no password, so the key is written unencrypted as a PKCS#8 block.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  c.keyPem = BioText(bio);
  BIO_free(bio);

  unsigned char* der = nullptr;
  // Because der starts null, i2d_X509 allocates the output buffer and returns its length. The
  // buffer is released with OPENSSL_free once it has been copied into the string.
  int len = i2d_X509(cert, &der);
  c.certDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  // The pointer is reset to null so the next i2d call allocates a fresh buffer instead of writing
  // through the freed one.
  der = nullptr;
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);  // what a "PRIVATE KEY" block holds
  len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  c.keyDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);

  // The returned strings hold copies, so freeing the certificate and key here leaves c intact.
  X509_free(cert);
  EVP_PKEY_free(key);
  return c;
}

HostCredentials WriteHostCredentials(const std::filesystem::path& certFolder) {
  HostCredentials c = MakeHostCredentials();
  // Existing folders are accepted as they are. Files already there are truncated and overwritten
  // by the ofstream writes.
  std::filesystem::create_directories(certFolder);
  std::ofstream(certFolder / "client.crt", std::ios::binary) << c.certPem;
  std::ofstream(certFolder / "client.key", std::ios::binary) << c.keyPem;
  return c;
}

}  // namespace testing_support
