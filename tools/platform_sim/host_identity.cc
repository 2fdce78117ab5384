/*
 * Derives the host's identity from its credential files. The certificate and the key are each
 * reduced to the DER bytes of their first PEM block, then hashed: the certificate to hex SHA-1,
 * the key to raw SHA-256.
 */
#include "tools/platform_sim/host_identity.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

#include "common/util/hex.h"
#include "tools/platform_sim/digest.h"
#include "tools/platform_sim/file_util.h"

namespace platform_sim {

namespace {

// The DER bytes of the first PEM block in `path`, whatever its type.
common::Result<std::string> FirstPemBlock(const std::filesystem::path& path) {
  auto pem = ReadWholeFile(path);
  if (!pem) return pem.error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio allocates name, header and data, which are freed below once the DER is copied. A
  // failed read leaves errors queued, and these are cleared so they do not show up in later
  // OpenSSL messages.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return common::Error(fmt::format("no PEM block in {}", path.string()));
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

}  // namespace

common::Result<HostIdentity> LoadHostIdentity(const std::filesystem::path& credsDir) {
  // client.crt as written by WriteHostCreds holds the leaf before the chain, so its first block is
  // the host's own certificate.
  auto cert = FirstPemBlock(credsDir / "ssl" / "client.crt");
  if (!cert) return cert.error();
  auto key = FirstPemBlock(credsDir / "ssl" / "client.key");
  if (!key) return key.error();
  return HostIdentity{common::util::HexEncode(Sha1(*cert)), Sha256(*key)};
}

}  // namespace platform_sim
