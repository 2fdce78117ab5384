/*
 * Signs script documents. It hashes the document to hex SHA-256, builds the Base64 message over
 * that checksum and the expiry with SignedMessage, and signs that message with the authority's
 * signer key through OpenSSL's one-shot EVP digest-sign. Checksum, expiry and the Base64 signature
 * are returned together.
 */
#include "tools/platform_sim/script_signer.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "common/util/hex.h"
#include "tools/platform_sim/digest.h"

namespace platform_sim {

std::string SignedMessage(std::string_view sha256Checksum, int64_t expiry) {
  // Doubled braces are fmt escapes for literal JSON braces; e.g. checksum "ab" and expiry 77 give
  // the Base64 of {"sha256Checksum":"ab","expiry":77}. The checksum is inserted without escaping.
  return Base64(fmt::format(R"({{"sha256Checksum":"{}","expiry":{}}})", sha256Checksum, expiry));
}

common::Result<SignedScript> ScriptSigner::Sign(std::string_view document, int64_t expiry) const {
  SignedScript out;
  out.sha256Checksum = common::util::HexEncode(Sha256(document));
  out.expiry = expiry;
  const std::string message = SignedMessage(out.sha256Checksum, expiry);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // The first EVP_DigestSign call, with a null buffer, only stores the largest possible signature
  // length in len.
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pki_.signerKey()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    // Clears OpenSSL's error queue so this failure does not linger into later OpenSSL calls on the
    // thread.
    ERR_clear_error();
    return common::Error("script signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    ERR_clear_error();
    return common::Error("script signing failed");
  }
  // The second call stores the real length, which can be shorter than the first estimate, so the
  // buffer is trimmed to it.
  sig.resize(len);
  out.signature = Base64(sig);
  return out;
}

}  // namespace platform_sim
