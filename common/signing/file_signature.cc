#include "common/signing/file_signature.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/fs/errno_text.h"
#include "common/fs/unique_fd.h"
#include "common/signing/signature.h"
#include "common/util/hex.h"

namespace common::signing {
namespace {

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

Result<std::string> BuildSignatureOfFile(const http::HeaderMap& header, const std::string& path,
                                         std::string_view sharedSecret) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error(fs::PathErrorText("open", path, errno));
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(sharedSecret.data()),
                           sharedSecret.size(), params) != 1) {
    return Error("cannot start HMAC-SHA256");
  }
  for (std::string_view name : {"Domain-ID", "Message-ID", "Event-Type", "Event-Subtype"}) {
    std::string value = header.Get(name);
    EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(value.data()), value.size());
  }
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fs::PathErrorText("read", path, errno));
    if (n == 0) break;
    EVP_MAC_update(ctx.get(), buf, static_cast<std::size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t outLen = 0;
  if (EVP_MAC_final(ctx.get(), out, &outLen, sizeof out) != 1) {
    return Error("cannot finish HMAC-SHA256");
  }
  return util::Base64Encode(std::string_view(reinterpret_cast<char*>(out), outLen));
}

Result<std::string> GenerateSignatureOfFile(const credentials::CredentialLoader& loader,
                                            const http::HeaderMap& header,
                                            const std::string& path) {
  auto key = loader.ReadHashedKey();
  if (!key) return std::string();
  auto sig = BuildSignatureOfFile(header, path, *key);
  if (!sig) return sig.error();
  return std::string(kAuthorizationPrefix) + *sig;
}

}  // namespace common::signing
