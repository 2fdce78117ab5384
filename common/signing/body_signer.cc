#include "common/signing/body_signer.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "common/util/hex.h"

namespace common::signing {

Result<std::unique_ptr<BodySigner>> BodySigner::Start(const http::HeaderMap& header,
                                                      std::string_view sharedSecret) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  std::unique_ptr<BodySigner> signer(new BodySigner(mac ? EVP_MAC_CTX_new(mac) : nullptr));
  EVP_MAC_free(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!signer->ctx_ ||
      EVP_MAC_init(signer->ctx_, reinterpret_cast<const unsigned char*>(sharedSecret.data()),
                   sharedSecret.size(), params) != 1) {
    return Error("cannot start HMAC-SHA256");
  }
  for (std::string_view name : {"Domain-ID", "Message-ID", "Event-Type", "Event-Subtype"}) {
    signer->Update(header.Get(name));
  }
  return signer;
}

BodySigner::~BodySigner() { EVP_MAC_CTX_free(ctx_); }

void BodySigner::Update(std::string_view bodyPart) {
  EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(bodyPart.data()), bodyPart.size());
}

Result<std::string> BodySigner::Finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t outLen = 0;
  if (EVP_MAC_final(ctx_, out, &outLen, sizeof out) != 1) {
    return Error("cannot finish HMAC-SHA256");
  }
  return util::Base64Encode(std::string_view(reinterpret_cast<char*>(out), outLen));
}

}  // namespace common::signing
