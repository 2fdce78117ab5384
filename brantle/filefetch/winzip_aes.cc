/*
 * Derives a zip entry's AES key, HMAC key and password verifier from a password and salt, then
 * encrypts the entry's data in counter mode and authenticates the ciphertext. Create runs PBKDF2
 * once and sets up an AES-256 ECB context and an HMAC-SHA1 context. Encrypt makes key stream a run
 * at a time through nextKeyStream, XORs it into the caller's buffer and feeds the result to the
 * MAC. Finish closes the MAC. The calls go Create, Header, any number of Encrypt, then Finish,
 * since the counter and the leftover key stream carry over from one Encrypt to the next.
 */
#include "brantle/filefetch/winzip_aes.h"

#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace brantle::filefetch {
namespace {

using common::Error;
using common::Result;

constexpr int kKeyRounds = 1000;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kBlock = 16;
// Blocks of key stream made per call to the cipher: one 64 KiB run.
constexpr std::size_t kBlocksPerRun = 4096;

}  // namespace

Result<std::unique_ptr<WinZipAesEncryptor>> WinZipAesEncryptor::Create(std::string_view password,
                                                                       std::string_view salt) {
  std::unique_ptr<WinZipAesEncryptor> e(new WinZipAesEncryptor());
  // Only a salt of exactly kSaltSize bytes is used; any other length, empty included, draws a
  // random one.
  if (salt.size() == kSaltSize) {
    std::memcpy(e->header_.data(), salt.data(), kSaltSize);
  } else if (RAND_bytes(reinterpret_cast<unsigned char*>(e->header_.data()), kSaltSize) != 1) {
    return Error("cannot draw the entry's salt");
  }
  // 66 bytes in PBKDF2's output order: the first 32 are the AES key, the next 32 the HMAC key, and
  // the last 2 the password verifier.
  unsigned char keys[2 * kKeySize + kVerifierSize];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(e->header_.data()), kSaltSize,
                        kKeyRounds, EVP_sha1(), sizeof keys, keys) != 1) {
    return Error("cannot derive the entry's keys");
  }
  // The header becomes the salt followed by the verifier, 18 bytes in all, which Header() returns
  // as is.
  std::memcpy(e->header_.data() + kSaltSize, keys + 2 * kKeySize, kVerifierSize);

  e->cipher_ = EVP_CIPHER_CTX_new();
  // ECB with padding off encrypts whole 16-byte blocks one by one, which nextKeyStream uses to
  // build counter mode from counter blocks.
  if (!e->cipher_ ||
      EVP_EncryptInit_ex(e->cipher_, EVP_aes_256_ecb(), nullptr, keys, nullptr) != 1) {
    OPENSSL_cleanse(keys, sizeof keys);
    return Error("cannot start AES-256");
  }
  EVP_CIPHER_CTX_set_padding(e->cipher_, 0);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  e->mac_ = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
  EVP_MAC_free(hmac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // The HMAC key is the middle 32 bytes of the derived output.
  const bool macStarted = e->mac_ && EVP_MAC_init(e->mac_, keys + kKeySize, kKeySize, params) == 1;
  // The key material is wiped before the result is checked, so the success path and the failure
  // path both leave it cleared on the stack.
  OPENSSL_cleanse(keys, sizeof keys);
  if (!macStarted) return Error("cannot start HMAC-SHA1");
  // One run of key stream, 4096 blocks or 64 KiB, reused for every refill.
  e->keyStream_.resize(kBlocksPerRun * kBlock);
  return e;
}

WinZipAesEncryptor::~WinZipAesEncryptor() {
  EVP_CIPHER_CTX_free(cipher_);
  EVP_MAC_CTX_free(mac_);
  // Part of the last run may still be unused, so the key stream is wiped with the contexts.
  OPENSSL_cleanse(keyStream_.data(), keyStream_.size());
}

std::string_view WinZipAesEncryptor::Header() const {
  return std::string_view(header_.data(), header_.size());
}

// The next `blocks` counter blocks (the counter's low 64 bits little-endian, the rest zero),
// encrypted in one call.
void WinZipAesEncryptor::nextKeyStream(std::size_t blocks) {
  unsigned char* out = keyStream_.data();
  // Zeroing first leaves the high 8 bytes of each block zero. The first block is counter 1 because
  // counter_ starts at 0 and is incremented before use. Counter 258, for example, writes 02 01 and
  // then 14 zero bytes.
  std::memset(out, 0, blocks * kBlock);
  for (std::size_t b = 0; b < blocks; ++b) {
    uint64_t c = ++counter_;
    for (std::size_t i = 0; i < 8; ++i, c >>= 8)
      out[b * kBlock + i] = static_cast<unsigned char>(c);
  }
  int len = 0;
  // Encrypts in place; with padding off, the output is exactly blocks*16 bytes.
  EVP_EncryptUpdate(cipher_, out, &len, out, static_cast<int>(blocks * kBlock));
  keyStreamSize_ = blocks * kBlock;
  keyStreamUsed_ = 0;
}

void WinZipAesEncryptor::Encrypt(unsigned char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    if (keyStreamUsed_ == keyStreamSize_) {
      // Makes only as many blocks as the rest of this call needs, up to one run. For example, 100
      // bytes left gives 7 blocks (112 bytes), and the 12 unused bytes are used first by the next
      // call.
      const std::size_t blocks = std::min(kBlocksPerRun, (size - done + kBlock - 1) / kBlock);
      nextKeyStream(blocks);
    }
    const std::size_t n = std::min(size - done, keyStreamSize_ - keyStreamUsed_);
    const unsigned char* ks = keyStream_.data() + keyStreamUsed_;
    for (std::size_t i = 0; i < n; ++i) data[done + i] ^= ks[i];
    keyStreamUsed_ += n;
    done += n;
  }
  // The MAC covers the ciphertext, since the loop above has already encrypted data in place.
  EVP_MAC_update(mac_, data, size);
}

Result<std::array<unsigned char, WinZipAesEncryptor::kAuthCodeSize>> WinZipAesEncryptor::Finish() {
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  // HMAC-SHA1 yields 20 bytes; only the first 10 are kept as the authentication code.
  if (EVP_MAC_final(mac_, mac, &len, sizeof mac) != 1 || len < kAuthCodeSize) {
    return Error("cannot finish HMAC-SHA1");
  }
  std::array<unsigned char, kAuthCodeSize> code;
  std::copy_n(mac, kAuthCodeSize, code.begin());
  return code;
}

}  // namespace brantle::filefetch
