#include "common/signing/signature.h"

#include <openssl/hmac.h>

#include "common/util/hex.h"

namespace common::signing {

std::string BuildSignature(const http::HeaderMap& header, std::string_view data,
                           std::string_view sharedSecret) {
  std::string message;
  for (std::string_view name : {"Domain-ID", "Message-ID", "Event-Type", "Event-Subtype"}) {
    message += header.Get(name);
  }
  message.append(data);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), sharedSecret.data(), static_cast<int>(sharedSecret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &macLen);
  return util::Base64Encode(std::string_view(reinterpret_cast<char*>(mac), macLen));
}

std::string GenerateSignature(const credentials::CredentialLoader& loader,
                              const http::HeaderMap& header, std::string_view data) {
  auto key = loader.ReadHashedKey();
  if (!key) return "";
  return std::string(kAuthorizationPrefix) + BuildSignature(header, data, *key);
}

}  // namespace common::signing
