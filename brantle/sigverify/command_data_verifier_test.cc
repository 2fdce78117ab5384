/*
 * Drives the verifier with vectors read from the SIGVERIFY_TESTDATA folder: certificates,
 * signatures, a checksum and an expiry. FromChain concatenates PEM files into one text and builds
 * a CommandDataVerifierImpl from the certificates that pass the signer filter. A fake clock keeps
 * the expiry checks exact. The parameterised cases cross EC and RSA signatures with EC, RSA, DSA
 * and Ed25519 certificates, tampering and chain order, and each expects either success or one
 * exact error text.
 */
#include "brantle/sigverify/command_data_verifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace brantle::sigverify {
namespace {

// Vectors made by testdata/gen.sh with the openssl command line.
std::string Data(const std::string& name) {
  std::ifstream in(std::string(SIGVERIFY_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The checksum and expiry files give the record the vector signatures were made over; stoll
// ignores a trailing newline.
packet::Security SignedRecord() { return {Data("checksum.txt"), std::stoll(Data("expiry.txt"))}; }

class VerifierTest : public ::testing::Test {
 protected:
  std::unique_ptr<CommandDataVerifierImpl> FromChain(const std::vector<std::string>& files) {
    std::string pem;
    for (const auto& f : files) pem += Data(f);
    auto parsed = ParseIntermediaryCaCerts(pem);
    // EXPECT rather than ASSERT, so a parse error is reported but the verifier is still built from
    // the certificates found.
    EXPECT_TRUE(parsed.status);
    return std::make_unique<CommandDataVerifierImpl>(std::make_unique<Verifier>(),
                                                     std::move(parsed.certs), clock_);
  }
  testing_support::FakeClock clock_;
};

TEST_F(VerifierTest, ClientChainKeepsOnlyTheIntermediate) {
  testing_support::TempDir dir;
  // Free text surrounds a host certificate, the EC intermediate and the root. Only one certificate
  // survives the filter, and it verifies the EC vector.
  dir.WriteFile("client.crt", "leading text\n" + Data("host.crt") + "between\n" +
                                  Data("signer_ec.crt") + Data("root.crt") + "trailing\n");
  auto verifier = NewCommandDataVerifierImpl(dir.path().string(), clock_);
  EXPECT_EQ(verifier->CertificateCount(), 1u);
  EXPECT_TRUE(verifier->VerifySignature(Data("ec_valid.sig"), SignedRecord()));
}

TEST_F(VerifierTest, MissingFileIsLoggedAndEveryCheckFails) {
  testing_support::LogCapture logs;
  testing_support::TempDir dir;
  // The fresh temp folder has no client.crt, so loading fails, is logged, and the verifier ends up
  // with no certificates.
  auto verifier = NewCommandDataVerifierImpl(dir.path().string(), clock_);
  EXPECT_TRUE(logs.Contains("Error retrieving certs for verifying commandData, error: "));
  auto st = verifier->VerifySignature(Data("ec_valid.sig"), SignedRecord());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "there are no certs to verify the data with");
}

TEST_F(VerifierTest, ParseErrorKeepsTheCertificatesBefore) {
  // A block whose body is not valid DER stops the parse; the EC certificate before it is kept, and
  // the RSA one after it is never read.
  auto parsed = ParseIntermediaryCaCerts(
      Data("signer_ec.crt") + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
      Data("signer_rsa.crt"));
  EXPECT_FALSE(parsed.status);
  EXPECT_EQ(parsed.certs.size(), 1u);
}

struct SignatureCase {
  std::string name;
  std::vector<std::string> chain;
  std::string signatureFile;
  bool tamper;
  std::string error;  // empty: valid
};

class SignatureCases : public VerifierTest, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(SignatureCases, Verify) {
  const auto& c = GetParam();
  auto verifier = FromChain(c.chain);
  auto record = SignedRecord();
  // Adding one to expiry changes the signed message while the signature stays as it was.
  if (c.tamper) record.expiry += 1;
  auto st = verifier->VerifySignature(Data(c.signatureFile), record);
  if (c.error.empty()) {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
}

// LastErrorIsReported fails on both certificates and reports the RSA text because RSA is tried
// last. An EC signature under an RSA key gets the RSA message, while an RSA signature under an EC
// key fails at the DER check.
INSTANTIATE_TEST_SUITE_P(
    Vectors, SignatureCases,
    ::testing::Values(
        SignatureCase{"EcValid", {"signer_ec.crt"}, "ec_valid.sig", false, ""},
        SignatureCase{"RsaValid", {"signer_rsa.crt"}, "rsa_valid.sig", false, ""},
        SignatureCase{
            "EcTampered", {"signer_ec.crt"}, "ec_valid.sig", true, "signature is not valid"},
        SignatureCase{
            "RsaTampered", {"signer_rsa.crt"}, "rsa_valid.sig", true, "rsa: verification error"},
        SignatureCase{"OtherIntermediate",
                      {"signer_ec.crt"},
                      "other_ec.sig",
                      false,
                      "signature is not valid"},
        SignatureCase{"SecondOfTwoIntermediates",
                      {"signer_rsa.crt", "signer_ec.crt"},
                      "ec_valid.sig",
                      false,
                      ""},
        SignatureCase{"LastErrorIsReported",
                      {"signer_ec.crt", "signer_rsa.crt"},
                      "other_ec.sig",
                      false,
                      "rsa: verification error"},
        SignatureCase{"EcKeysInOtherOrder",
                      {"signer_ec.crt"},
                      "ec_key_order.sig",
                      false,
                      "signature is not valid"},
        SignatureCase{"RsaKeysInOtherOrder",
                      {"signer_rsa.crt"},
                      "rsa_key_order.sig",
                      false,
                      "rsa: verification error"},
        SignatureCase{
            "EcWithSpaces", {"signer_ec.crt"}, "ec_spaced.sig", false, "signature is not valid"},
        SignatureCase{"EcSignatureRsaCa",
                      {"signer_rsa.crt"},
                      "ec_valid.sig",
                      false,
                      "rsa: verification error"},
        SignatureCase{"RsaSignatureEcCa",
                      {"signer_ec.crt"},
                      "rsa_valid.sig",
                      false,
                      "asn1: could not decode the ECDSA signature"},
        SignatureCase{"DsaCa",
                      {"signer_dsa.crt"},
                      "dsa_valid.sig",
                      false,
                      "unsupported public key algorithm"},
        SignatureCase{"Ed25519Ca",
                      {"signer_ed25519.crt"},
                      "ec_valid.sig",
                      false,
                      "unsupported public key algorithm"}),
    [](const auto& info) { return info.param.name; });

TEST_F(VerifierTest, SignatureWrappedInLinesIsRead) {
  // As `openssl base64` writes it: lines of 64 characters and a final newline.
  std::string sig = Data("rsa_valid.sig");
  // Strips the file's own line breaks, then wraps the text at 64 characters with a newline after
  // each line, which VerifySignature must remove before decoding.
  std::erase_if(sig, [](char c) { return c == '\n' || c == '\r'; });
  std::string wrapped;
  for (std::size_t at = 0; at < sig.size(); at += 64) wrapped += sig.substr(at, 64) + "\n";
  auto verifier = FromChain({"signer_rsa.crt"});
  auto st = verifier->VerifySignature(wrapped, SignedRecord());
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(VerifierTest, SignatureThatIsNotBase64Fails) {
  auto verifier = FromChain({"signer_ec.crt"});
  // After the space is stripped, ! is still not a Base64 character, so decoding fails before any
  // certificate is tried.
  EXPECT_FALSE(verifier->VerifySignature("not base64!", SignedRecord()));
}

TEST_F(VerifierTest, SignedMessageIsBase64OfTheCanonicalRecord) {
  // Pins the exact text SignedMessage yields for checksum ab and expiry 12; any change to field
  // order, spacing or quoting alters it.
  EXPECT_EQ(SignedMessage({"ab", 12}), "eyJzaGEyNTZDaGVja3N1bSI6ImFiIiwiZXhwaXJ5IjoxMn0=");
}

TEST_F(VerifierTest, ExpiryBoundaries) {
  using namespace std::chrono;
  auto verifier = FromChain({"signer_ec.crt"});
  // The fake clock sits on a whole second, so an expiry equal to now passes; one millisecond later
  // the same expiry fails because now is past the floored second.
  const int64_t now = duration_cast<seconds>(clock_.Now().time_since_epoch()).count();
  EXPECT_TRUE(verifier->VerifyCommandNotExpired(now + 1));
  EXPECT_TRUE(verifier->VerifyCommandNotExpired(now));
  auto st = verifier->VerifyCommandNotExpired(now - 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the command is expired");
  clock_.Advance(milliseconds(1));
  EXPECT_FALSE(verifier->VerifyCommandNotExpired(now));
  // Far future and far past do not overflow.
  EXPECT_TRUE(verifier->VerifyCommandNotExpired(INT64_MAX));
  EXPECT_FALSE(verifier->VerifyCommandNotExpired(INT64_MIN));
}

TEST_F(VerifierTest, ChecksumIsExactLowerCaseHex) {
  auto verifier = FromChain({"signer_ec.crt"});
  const std::string sum = Data("checksum.txt");
  // The stored checksum matches echo hello exactly; upper-casing it, or adding one trailing space
  // to the commands, must fail.
  EXPECT_TRUE(verifier->VerifyCommandChecksum(sum, "echo hello"));
  std::string upper = sum;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto st = verifier->VerifyCommandChecksum(upper, "echo hello");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "checksum validation failed");
  EXPECT_FALSE(verifier->VerifyCommandChecksum(sum, "echo hello "));
}

}  // namespace
}  // namespace brantle::sigverify
