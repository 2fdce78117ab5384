#include "common/credentials/local_credential_loader.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "common/layout/json_file.h"
#include "common/layout/path_util.h"
#include "common/log/logger.h"

namespace common::credentials {

Result<PemBlock> DecodeFirstPemBlock(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Error("out of memory");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  ERR_clear_error();
  if (ok != 1) return Error("no PEM block");
  PemBlock block{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

namespace {

// One whole certificate: bytes after its DER encoding are refused, as they would otherwise be
// fingerprinted along with it.
Result<X509Ptr> ParseCertificateDer(const std::string& der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const auto* p = begin;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!cert) return Error("x509: malformed certificate");
  if (p != begin + der.size()) return Error("x509: trailing data");
  return cert;
}

}  // namespace

Result<LocalCredentialLoader::DerBlock> LocalCredentialLoader::ReadCertificateDer() const {
  const std::string path = layout::JoinPath({certFilePath_, "client.crt"});
  if (logPaths_) log::Log("certPath: " + path);
  auto pem = layout::ReadWholeFile(path);
  if (!pem) {
    log::Log(pem.error().message());
    return pem.error();
  }
  auto block = DecodeFirstPemBlock(*pem);
  if (!block) {
    log::Log("get empty block when Decode the certificate pem bytes");
    return Error("got empty block on Decode of the certificate pem bytes");
  }
  return DerBlock{std::move(block->bytes)};
}

Result<X509Ptr> LocalCredentialLoader::Certificate() const {
  auto der = ReadCertificateDer();
  if (!der) return der.error();
  return ParseCertificateDer(der->der);
}

Result<std::string> LocalCredentialLoader::ReadFingerPrint() const {
  auto der = ReadCertificateDer();
  if (!der) return der.error();
  // The certificate must parse, whole; the fingerprint is over exactly its DER bytes.
  if (auto cert = ParseCertificateDer(der->der); !cert) return cert.error();
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der->der.data()), der->der.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

Result<std::string> LocalCredentialLoader::ReadHashedKey() const {
  auto pem = layout::ReadWholeFile(layout::JoinPath({certFilePath_, "client.key"}));
  if (!pem) return pem.error();
  auto block = DecodeFirstPemBlock(*pem);
  if (!block) return Error("unable to load private key");
  if (block->type != "PRIVATE KEY" && block->type != "RSA PRIVATE KEY") {
    return Error("error, no private key block type");
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(block->bytes.data()), block->bytes.size(), digest);
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

}  // namespace common::credentials
