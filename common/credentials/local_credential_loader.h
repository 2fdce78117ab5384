#pragma once

#include <memory>
#include <string>

#include <openssl/x509.h>

#include "common/credentials/credential_loader.h"

namespace common::credentials {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Reads client.crt and client.key from the host's certificate folder on every call.
class LocalCredentialLoader final : public CredentialLoader {
 public:
  // `logPaths` makes Certificate() log the path it reads (the broker's habit).
  explicit LocalCredentialLoader(std::string certFilePath, bool logPaths = false)
      : certFilePath_(std::move(certFilePath)), logPaths_(logPaths) {}

  Result<X509Ptr> Certificate() const;
  Result<std::string> ReadFingerPrint() const override;
  Result<std::string> ReadHashedKey() const override;

  const std::string& certFilePath() const { return certFilePath_; }

 private:
  struct DerBlock {
    std::string der;
  };
  Result<DerBlock> ReadCertificateDer() const;

  std::string certFilePath_;
  bool logPaths_;
};

// The first PEM block of `pem`: its type and its decoded bytes. Nothing found: ok() is false.
struct PemBlock {
  std::string type;
  std::string bytes;
};
Result<PemBlock> DecodeFirstPemBlock(std::string_view pem);

}  // namespace common::credentials
