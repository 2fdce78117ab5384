#include "common/signing/file_signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs/errno_text.h"
#include "common/fs/unique_fd.h"
#include "common/signing/body_signer.h"
#include "common/signing/signature.h"

namespace common::signing {

Result<std::string> BuildSignatureOfFile(const http::HeaderMap& header, const std::string& path,
                                         std::string_view sharedSecret) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error(fs::PathErrorText("open", path, errno));
  auto signer = BodySigner::Start(header, sharedSecret);
  if (!signer) return signer.error();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fs::PathErrorText("read", path, errno));
    if (n == 0) break;
    (*signer)->Update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return (*signer)->Finish();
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
