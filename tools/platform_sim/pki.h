#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace platform_sim {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const;
};
struct X509Free {
  void operator()(X509* c) const;
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A certificate (possibly followed by its issuers) and its private key, both PEM. Keys are
// PKCS #8 ("PRIVATE KEY").
struct CertAndKey {
  std::string certPem;
  std::string keyPem;
};

// The simulator's test authority. A root CA issues the TLS server certificate and the hosts'
// client certificates; an intermediate CA (issued by the root) signs scripts, the way the
// platform's command-signing authority does. All keys are EC P-256.
class Pki final {
 public:
  // Reads ca.crt/ca.key/signer.crt/signer.key from `stateDir`, creating any that are missing (a
  // new root also gets a new signer). Keys are written with mode 0600.
  static common::Result<Pki> LoadOrCreate(const std::filesystem::path& stateDir);
  // An authority that lives only in memory.
  static common::Result<Pki> CreateEphemeral();

  // A server certificate whose SANs are `hosts` plus "localhost" and 127.0.0.1. Host names must be
  // plain DNS names (letters, digits, '-', '.'); wildcards are refused.
  common::Result<CertAndKey> IssueServerCert(const std::vector<std::string>& hosts) const;
  // IssueServerCert, written to `stateDir`/server.crt and server.key.
  common::Status WriteServerCert(const std::filesystem::path& stateDir,
                                 const std::vector<std::string>& hosts) const;

  // A host's client certificate. certPem holds the leaf, then the signer, then the root, so that
  // the host's certificate file also carries the CA that signs its scripts.
  common::Result<CertAndKey> IssueClientCert(std::string_view commonName) const;
  // The CA certificates that follow the leaf in every host's client.crt (make-host-creds and the
  // deployment endpoint alike): the one place to add further chain certificates.
  std::string ClientChainPem() const;

  std::string RootCertPem() const;
  std::string SignerCertPem() const;
  EVP_PKEY* signerKey() const { return signerKey_.get(); }

 private:
  Pki() = default;
  common::Status makeRoot();
  common::Status makeSigner();  // issued by the root

  X509Ptr rootCert_;
  PkeyPtr rootKey_;
  X509Ptr signerCert_;
  PkeyPtr signerKey_;
};

// Writes ssl/client.crt and ssl/client.key below `outDir` (creating folders; key mode 0600).
common::Status WriteHostCreds(const Pki& pki, const std::filesystem::path& outDir,
                              std::string_view commonName);

// Helpers shared with the script signer and tests.
std::string CertToPem(X509* cert);
std::string KeyToPem(EVP_PKEY* key);

}  // namespace platform_sim
