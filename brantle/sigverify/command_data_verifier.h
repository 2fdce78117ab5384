#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brantle/packet/platform_input.h"
#include "common/clock.h"
#include "common/error.h"

typedef struct x509_st X509;

namespace brantle::sigverify {

inline constexpr std::string_view kNoCertsError = "there are no certs to verify the data with";
inline constexpr std::string_view kExpiredError = "the command is expired";
inline constexpr std::string_view kChecksumError = "checksum validation failed";
inline constexpr std::string_view kUnsupportedAlgorithmError = "unsupported public key algorithm";
inline constexpr std::string_view kInvalidSignatureError = "signature is not valid";

// A parsed certificate, owned.
struct X509Free {
  void operator()(X509* cert) const;
};
using CertPtr = std::shared_ptr<X509>;

// Checks one signature against one certificate's public key.
class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  virtual common::Status Verify(X509* cert, std::string_view decodedSignature,
                                std::string_view encodedMessage) const = 0;
};

// ECDSA (DER r,s) and RSA PKCS #1 v1.5, both over SHA-256. Stateless.
class Verifier final : public SignatureVerifier {
 public:
  common::Status Verify(X509* cert, std::string_view decodedSignature,
                        std::string_view encodedMessage) const override;
};

// The three checks a run-script command passes before anything of it runs. Read-only after
// construction; any thread.
class CommandDataVerifier {
 public:
  virtual ~CommandDataVerifier() = default;
  virtual common::Status VerifySignature(const std::string& signature,
                                         const packet::Security& security) const = 0;
  virtual common::Status VerifyCommandNotExpired(int64_t expiry) const = 0;
  virtual common::Status VerifyCommandChecksum(const std::string& checksum,
                                               std::string_view commands) const = 0;
};

class CommandDataVerifierImpl final : public CommandDataVerifier {
 public:
  CommandDataVerifierImpl(std::unique_ptr<SignatureVerifier> signatureVerifier,
                          std::vector<CertPtr> intermediaryCertificates,
                          const common::Clock& clock);

  common::Status VerifySignature(const std::string& signature,
                                 const packet::Security& security) const override;
  common::Status VerifyCommandNotExpired(int64_t expiry) const override;
  common::Status VerifyCommandChecksum(const std::string& checksum,
                                       std::string_view commands) const override;

  std::size_t CertificateCount() const { return intermediaryCertificates_.size(); }

 private:
  std::unique_ptr<SignatureVerifier> signatureVerifier_;
  std::vector<CertPtr> intermediaryCertificates_;
  const common::Clock& clock_;
};

// Loads the trusted signers from `<certPath>/client.crt`; a failure is logged and the verifier
// keeps the certificates found before it. `clock` must outlive the verifier.
std::unique_ptr<CommandDataVerifierImpl> NewCommandDataVerifierImpl(const std::string& certPath,
                                                                    const common::Clock& clock);

// The certificates a PEM text carries that are CAs and not self-issued by name (issuer CN differs
// from subject CN), in order.
struct IntermediaryCerts {
  std::vector<CertPtr> certs;
  common::Status status;  // the read or parse error, with `certs` holding those found before it
};
IntermediaryCerts ParseIntermediaryCaCerts(std::string_view pem);
IntermediaryCerts GetIntermediaryCaCerts(const std::string& certFile);

// The exact bytes a signature covers: Base64 of {"sha256Checksum":"<c>","expiry":<n>}.
std::string SignedMessage(const packet::Security& security);

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace brantle::sigverify
