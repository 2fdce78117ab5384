#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace brantle::filefetch {

// Encrypts one zip entry's data as WinZip AES-256 (AE-2): keys from PBKDF2-HMAC-SHA1 (1000
// rounds) over a random 16-byte salt, AES-256 in counter mode with WinZip's little-endian counter
// starting at 1, and HMAC-SHA1 over the ciphertext, of which the first 10 bytes close the entry.
// Data is encrypted in place a buffer at a time, the key stream made for many blocks per call.
class WinZipAesEncryptor final {
 public:
  static constexpr std::size_t kSaltSize = 16;
  static constexpr std::size_t kVerifierSize = 2;
  static constexpr std::size_t kAuthCodeSize = 10;
  // Bytes the encryption adds to an entry's compressed data.
  static constexpr std::size_t kOverhead = kSaltSize + kVerifierSize + kAuthCodeSize;

  // A fresh salt and the keys it gives under `password`. `salt` is for tests; empty draws one.
  static common::Result<std::unique_ptr<WinZipAesEncryptor>> Create(std::string_view password,
                                                                    std::string_view salt = {});
  ~WinZipAesEncryptor();
  WinZipAesEncryptor(const WinZipAesEncryptor&) = delete;
  WinZipAesEncryptor& operator=(const WinZipAesEncryptor&) = delete;

  // What precedes the ciphertext: the salt and the password verifier.
  std::string_view Header() const;
  void Encrypt(unsigned char* data, std::size_t size);
  // The authentication code that follows the ciphertext.
  common::Result<std::array<unsigned char, kAuthCodeSize>> Finish();

 private:
  WinZipAesEncryptor() = default;
  void nextKeyStream(std::size_t blocks);

  std::array<char, kSaltSize + kVerifierSize> header_{};
  EVP_CIPHER_CTX* cipher_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  uint64_t counter_ = 0;  // of the last block made
  std::vector<unsigned char> keyStream_;
  std::size_t keyStreamUsed_ = 0;
  std::size_t keyStreamSize_ = 0;
};

}  // namespace brantle::filefetch
