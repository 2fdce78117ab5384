/*
 * Thin wrappers over OpenSSL's one-shot SHA-1, SHA-256, HMAC-SHA-256 and Base64 calls, each
 * returning bytes in a std::string, plus a comparison whose timing does not depend on where the
 * inputs differ.
 */
#include "tools/platform_sim/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace platform_sim {

namespace {

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string Sha1(std::string_view data) {
  unsigned char out[SHA_DIGEST_LENGTH];
  SHA1(Bytes(data), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

std::string Sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(Bytes(data), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), Bytes(data), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the terminator that
  // EVP_EncodeBlock writes; for example, 4 bytes need 4*2+1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(bytes),
                          static_cast<int>(bytes.size()));
  // Drops the terminator, since n counts only the encoded characters.
  out.resize(static_cast<size_t>(n));
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Differing lengths return early, so only the length is revealed.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform_sim
