/*
 * Checks signed run-script command data with OpenSSL. It loads intermediate CA certificates from a
 * PEM file, rebuilds the exact message a signature covers, and tries the signature against each
 * loaded certificate in turn until one passes. Verifier picks the check from the certificate's key
 * type: ECDSA must first parse as strict DER (r,s), while RSA goes straight to a SHA-256 digest
 * verify. CommandDataVerifierImpl holds the certificates and a clock, read-only after
 * construction, and adds expiry and checksum checks. NewCommandDataVerifierImpl logs a load
 * failure but still returns a verifier with whatever certificates were read, and an empty set
 * makes every signature check fail.
 */
#include "brantle/sigverify/command_data_verifier.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/log/logger.h"
#include "common/util/hex.h"

namespace brantle::sigverify {

using common::Error;
using common::Status;

namespace {

// Upper bound for client.crt: a host chain is a few kilobytes.
constexpr std::size_t kMaxCertFileBytes = 1 << 20;

// Walks every commonName entry: starting at -1 finds the first one, each index found seeds the
// next search, and a negative index ends the loop. Returns an empty string when there is none.
std::string CommonName(const X509_NAME* name) {
  std::string cn;
  // The last CN wins when there are several.
  for (int i = -1;;) {
    i = X509_NAME_get_index_by_NID(name, NID_commonName, i);
    if (i < 0) break;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
              static_cast<std::size_t>(ASN1_STRING_length(data)));
  }
  return cn;
}

// Accepts only certificates with the CA flag whose issuer CN differs from their subject CN, so a
// root with matching names is dropped. The comparison uses CN text only.
bool IsTrustedSigner(X509* cert) {
  const bool isCa = (X509_get_extension_flags(cert) & EXFLAG_CA) != 0;
  return isCa && CommonName(X509_get_issuer_name(cert)) != CommonName(X509_get_subject_name(cert));
}

// The certificate's public key algorithm by its usual name, or its number when unknown.
std::string KeyAlgorithmName(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return "RSA";
    case EVP_PKEY_DSA:
      return "DSA";
    case EVP_PKEY_EC:
      return "ECDSA";
    case EVP_PKEY_ED25519:
      return "Ed25519";
    default:
      // Unknown types map to "0", which contains neither rsa nor ecdsa, so Verify rejects them as
      // unsupported.
      return "0";
  }
}

// Takes text by value to lower-case a copy; part must already be lower case, as both callers pass
// it.
bool ContainsNoCase(std::string text, std::string_view part) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find(part) != std::string::npos;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A missing context or a failed init gets its own message. EVP_DigestVerify hashes the message
// with SHA-256 itself, and any result other than 1 counts as a mismatch.
Status VerifySha256(EVP_PKEY* key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return Error("could not set up the signature check");
  }
  const int ok = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return ok == 1 ? Status::Ok() : Status(Error("signature mismatch"));
}

// Accepts only a DER SEQUENCE of exactly two INTEGERs with nothing after it.
Status CheckEcdsaDer(std::string_view signature) {
  const auto* p = reinterpret_cast<const unsigned char*>(signature.data());
  // d2i advances p past the bytes it parsed, which is how trailing data is detected; the parsed
  // value is then freed because only its shape matters here.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
  if (sig == nullptr) return Error("asn1: could not decode the ECDSA signature");
  const bool whole =
      p == reinterpret_cast<const unsigned char*>(signature.data()) + signature.size();
  ECDSA_SIG_free(sig);
  if (!whole) return Error("asn1: trailing data after the ECDSA signature");
  return Status::Ok();
}

}  // namespace

void X509Free::operator()(X509* cert) const { X509_free(cert); }

Status Verifier::Verify(X509* cert, std::string_view decodedSignature,
                        std::string_view encodedMessage) const {
  // The key is borrowed from the certificate, so nothing is freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return Error(std::string(kUnsupportedAlgorithmError));
  const std::string algorithm = KeyAlgorithmName(key);
  // An ECDSA signature must parse as DER first, so a non-DER blob such as an RSA signature fails
  // with the asn1 message rather than kInvalidSignatureError.
  if (ContainsNoCase(algorithm, "ecdsa")) {
    if (auto st = CheckEcdsaDer(decodedSignature); !st) return st;
    if (!VerifySha256(key, decodedSignature, encodedMessage)) {
      return Error(std::string(kInvalidSignatureError));
    }
    return Status::Ok();
  }
  // RSA gets no form check, and every failure returns one fixed text.
  if (ContainsNoCase(algorithm, "rsa")) {
    if (!VerifySha256(key, decodedSignature, encodedMessage)) {
      return Error("rsa: verification error");
    }
    return Status::Ok();
  }
  return Error(std::string(kUnsupportedAlgorithmError));
}

std::string SignedMessage(const packet::Security& security) {
  // The doubled braces are literal braces for fmt. Checksum ab and expiry 12 give
  // {"sha256Checksum":"ab","expiry":12} before Base64; expiry is printed as a bare number.
  return common::util::Base64Encode(fmt::format(R"({{"sha256Checksum":"{}","expiry":{}}})",
                                                security.sha256Checksum, security.expiry));
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For SHA-256, len comes back as 32, so the result has 64 hex characters.
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return common::util::HexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
}

// Reads PEM blocks one after another from a memory BIO, parses each body as X509, and keeps it
// only if IsTrustedSigner accepts it. The first body that fails to parse stops the loop with an
// error, leaving the certificates found before it.
IntermediaryCerts ParseIntermediaryCaCerts(std::string_view pem) {
  IntermediaryCerts out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Any block type; text around blocks is skipped. No block left ends the file.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // Clears the error queue the end of input leaves behind, so it cannot show up in later
      // OpenSSL error reports.
      ERR_clear_error();
      break;
    }
    const unsigned char* p = data;
    X509* cert = d2i_X509(nullptr, &p, len);
    // The PEM buffers are freed before the parse result is checked, so both paths below leave
    // nothing allocated.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (cert == nullptr) {
      out.status = Error("x509: malformed certificate");
      break;
    }
    // Ownership moves to the shared pointer at once, so a rejected certificate is freed when owned
    // leaves scope.
    CertPtr owned(cert, X509Free());
    if (IsTrustedSigner(cert)) out.certs.push_back(std::move(owned));
  }
  return out;
}

IntermediaryCerts GetIntermediaryCaCerts(const std::string& certFile) {
  std::ifstream in(certFile, std::ios::binary);
  if (!in) return {{}, Error(fmt::format("open {}: could not read the file", certFile))};
  // Reads at most one byte past the limit: exactly kMaxCertFileBytes is accepted, and one byte
  // more is reported as too large.
  std::string text(kMaxCertFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxCertFileBytes) return {{}, Error(certFile + ": file too large")};
  return ParseIntermediaryCaCerts(text);
}

CommandDataVerifierImpl::CommandDataVerifierImpl(
    std::unique_ptr<SignatureVerifier> signatureVerifier,
    std::vector<CertPtr> intermediaryCertificates, const common::Clock& clock)
    : signatureVerifier_(std::move(signatureVerifier)),
      intermediaryCertificates_(std::move(intermediaryCertificates)),
      clock_(clock) {}

Status CommandDataVerifierImpl::VerifySignature(const std::string& signature,
                                                const packet::Security& security) const {
  // With no certificates, the check fails before any decoding.
  if (intermediaryCertificates_.empty()) return Error(std::string(kNoCertsError));
  // Base64 as tools write it may be wrapped in lines and end with a newline.
  std::string compact = signature;
  // Removes spaces and the controls from tab to carriage return (9 to 13) anywhere in the text,
  // not only at line ends.
  std::erase_if(compact, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  auto decoded = common::util::Base64Decode(compact);
  if (!decoded) return decoded.error();
  const std::string message = SignedMessage(security);
  // Only the latest failure is kept, so with several certificates the error returned belongs to
  // the last one tried.
  Status last;
  for (const auto& cert : intermediaryCertificates_) {
    last = signatureVerifier_->Verify(cert.get(), *decoded, message);
    if (last) return Status::Ok();
  }
  return last;
}

Status CommandDataVerifierImpl::VerifyCommandNotExpired(int64_t expiry) const {
  // Whole seconds first, so far-future expiries never overflow a finer clock.
  using namespace std::chrono;
  const auto now = clock_.Now();
  const auto nowSeconds = floor<seconds>(now);
  const int64_t whole = nowSeconds.time_since_epoch().count();
  // Example: at 100.0005 s the floor is 100, so expiry 100 is expired because now is past that
  // second, while at exactly 100.000 it passes. INT64_MAX and INT64_MIN compare as plain integers.
  const bool expired = whole > expiry || (whole == expiry && now > nowSeconds);
  if (expired) return Error(std::string(kExpiredError));
  return Status::Ok();
}

Status CommandDataVerifierImpl::VerifyCommandChecksum(const std::string& checksum,
                                                      std::string_view commands) const {
  // The comparison is exact, so a checksum in upper case or with extra characters fails.
  if (Sha256Hex(commands) != checksum) return Error(std::string(kChecksumError));
  return Status::Ok();
}

std::unique_ptr<CommandDataVerifierImpl> NewCommandDataVerifierImpl(const std::string& certPath,
                                                                    const common::Clock& clock) {
  // A single slash joins the folder and the file name.
  auto loaded = GetIntermediaryCaCerts(certPath + "/client.crt");
  if (!loaded.status) {
    common::log::Logf("Error retrieving certs for verifying commandData, error: {}",
                      loaded.status.error().message());
  }
  // Built even after a load error, carrying any certificates read before it.
  return std::make_unique<CommandDataVerifierImpl>(std::make_unique<Verifier>(),
                                                   std::move(loaded.certs), clock);
}

}  // namespace brantle::sigverify
