/*
 * Keeps a small certificate authority: a self-signed root and an intermediate signing CA under it,
 * both EC P-256 with SHA-256 signatures. Server and client leaf certificates are issued straight
 * from the root, and client certificates get the signer and root appended as a chain. LoadOrCreate
 * reuses a root found in the state folder, and reuses a signer only alongside a reused root; it
 * creates and saves whatever is missing, with keys at mode 0600. makeRoot must run before
 * makeSigner, since the signer is signed with rootCert_ and rootKey_.
 */
#include "tools/platform_sim/pki.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tools/platform_sim/file_util.h"

namespace platform_sim {

// Deleters that let PkeyPtr and X509Ptr free their objects through OpenSSL.
void PkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
void X509Free::operator()(X509* c) const { X509_free(c); }

namespace {

namespace fs = std::filesystem;

constexpr char kOrganization[] = "Platform Simulator";
constexpr char kRootName[] = "Platform Simulator Root CA";
constexpr char kSignerName[] = "Platform Simulator Command Signing CA";
constexpr long kDay = 24 * 3600;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Takes the oldest queued OpenSSL error, clears the rest and prefixes `what`; an empty queue gives
// "unknown error".
common::Error SslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  return common::Error(fmt::format("{}: {}", what, text));
}

common::Result<PkeyPtr> NewKey() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return SslError("generate EC key");
  return key;
}

struct Extension {
  int nid;
  std::string value;
};

common::Result<X509Ptr> MakeCert(EVP_PKEY* key, std::string_view commonName, X509* issuer,
                                 EVP_PKEY* issuerKey, long days,
                                 const std::vector<Extension>& extensions) {
  X509Ptr cert(X509_new());
  if (!cert) return SslError("X509_new");
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // 127 random bits, with no top bit forced, keep the serial positive and at most 16 bytes long.
  if (!serial || !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return SslError("certificate serial");
  }
  // An hour of slack covers clocks that differ a little between the simulator and the host.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // For example, with 825 days, notAfter is now plus 825 * 86400 = 71,280,000 seconds, while
  // notBefore sits an hour in the past.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * kDay);
  if (!X509_set_pubkey(cert.get(), key)) return SslError("X509_set_pubkey");

  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn(commonName);
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(kOrganization), -1, -1,
                                  0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0)) {
    return SslError("certificate subject");
  }
  // With no issuer, the certificate is self-signed: its issuer name is its own subject, and the
  // extension context below takes key identifiers from the certificate itself.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // Each value uses OpenSSL's config syntax, such as "critical,CA:TRUE"; if any value fails to
  // parse or to add, the certificate is abandoned.
  for (const Extension& e : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value.c_str());
    if (!ext) return SslError(fmt::format("certificate extension {}", OBJ_nid2sn(e.nid)));
    int ok = X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok) return SslError("X509_add_ext");
  }
  // issuerKey signs the certificate; for a root, it is the certificate's own key.
  if (!X509_sign(cert.get(), issuerKey, EVP_sha256())) return SslError("sign certificate");
  return cert;
}

// Allows only letters, digits, '-' and '.', 1 to 253 characters, with no leading, trailing or
// doubled dot. For example, "a.b-c" passes, while "a..b" and "*.a" fail. This also keeps a name
// from adding entries to the comma-separated SAN string.
bool IsPlainDnsName(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return host.find("..") == std::string_view::npos;
}

common::Result<X509Ptr> ReadCert(const fs::path& path) {
  auto pem = ReadWholeFile(path);
  if (!pem) return pem.error();
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return SslError(fmt::format("parse {}", path.string()));
  return cert;
}

common::Result<PkeyPtr> ReadKey(const fs::path& path) {
  auto pem = ReadWholeFile(path);
  if (!pem) return pem.error();
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return SslError(fmt::format("parse {}", path.string()));
  return key;
}

// Root extensions: a CA with no path length limit, allowed to sign certificates and CRLs.
const std::vector<Extension> kRootExtensions = {
    {NID_basic_constraints, "critical,CA:TRUE"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_subject_key_identifier, "hash"},
};

// Signer extensions: a CA that may sign only end-entity certificates (pathlen:0) and may also sign
// data directly.
const std::vector<Extension> kSignerExtensions = {
    {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
    {NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"},
    {NID_subject_key_identifier, "hash"},
    {NID_authority_key_identifier, "keyid:always"},
};

}  // namespace

// BIO_get_mem_data points into the BIO's buffer, so the bytes are copied into the string before
// the BIO is freed.
std::string CertToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string KeyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // PKCS #8, unencrypted: the block type is "PRIVATE KEY".
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

common::Status Pki::makeRoot() {
  auto key = NewKey();
  if (!key) return key.error();
  // Self-signed: the new key is both the subject key and the issuer key, valid for 3650 days.
  auto cert = MakeCert(key->get(), kRootName, nullptr, key->get(), 3650, kRootExtensions);
  if (!cert) return cert.error();
  rootKey_ = std::move(*key);
  rootCert_ = std::move(*cert);
  return common::Status::Ok();
}

common::Status Pki::makeSigner() {
  auto key = NewKey();
  if (!key) return key.error();
  // Needs rootCert_ and rootKey_ already set; the signer carries its issuer's key identifier.
  auto cert =
      MakeCert(key->get(), kSignerName, rootCert_.get(), rootKey_.get(), 3650, kSignerExtensions);
  if (!cert) return cert.error();
  signerKey_ = std::move(*key);
  signerCert_ = std::move(*cert);
  return common::Status::Ok();
}

// Nothing is written to disk; the CA exists only as long as this object.
common::Result<Pki> Pki::CreateEphemeral() {
  Pki pki;
  if (auto st = pki.makeRoot(); !st) return st.error();
  if (auto st = pki.makeSigner(); !st) return st.error();
  return pki;
}

common::Result<Pki> Pki::LoadOrCreate(const fs::path& stateDir) {
  std::error_code ec;
  // Creates the folder and any parents; an existing folder is not an error.
  fs::create_directories(stateDir, ec);
  if (ec) return common::Error(fmt::format("create {}: {}", stateDir.string(), ec.message()));

  const fs::path caCrt = stateDir / "ca.crt", caKey = stateDir / "ca.key";
  const fs::path signerCrt = stateDir / "signer.crt", signerKey = stateDir / "signer.key";
  Pki pki;

  // The root is what hosts trust: keep it whenever it is there.
  const bool haveRoot = fs::exists(caCrt) && fs::exists(caKey);
  // Both files must exist; if only one does, the root counts as missing and a new one replaces it.
  if (haveRoot) {
    auto cert = ReadCert(caCrt);
    if (!cert) return cert.error();
    auto key = ReadKey(caKey);
    if (!key) return key.error();
    pki.rootCert_ = std::move(*cert);
    pki.rootKey_ = std::move(*key);
  } else {
    if (auto st = pki.makeRoot(); !st) return st.error();
    // The key is written before the certificate. If the process stops between the two writes,
    // ca.crt is absent, so the next run makes a new root instead of pairing a certificate with a
    // missing key.
    if (auto st = WriteFileAtomic(caKey, KeyToPem(pki.rootKey_.get()), 0600); !st) {
      return st.error();
    }
    if (auto st = WriteFileAtomic(caCrt, pki.RootCertPem(), 0644); !st) return st.error();
  }

  // A signer is reused only together with a reused root. A new root always gets a new signer,
  // since an old signer would chain to a root that no longer exists.
  if (haveRoot && fs::exists(signerCrt) && fs::exists(signerKey)) {
    auto cert = ReadCert(signerCrt);
    if (!cert) return cert.error();
    auto key = ReadKey(signerKey);
    if (!key) return key.error();
    pki.signerCert_ = std::move(*cert);
    pki.signerKey_ = std::move(*key);
  } else {
    if (auto st = pki.makeSigner(); !st) return st.error();
    if (auto st = WriteFileAtomic(signerKey, KeyToPem(pki.signerKey_.get()), 0600); !st) {
      return st.error();
    }
    if (auto st = WriteFileAtomic(signerCrt, pki.SignerCertPem(), 0644); !st) return st.error();
  }
  return pki;
}

std::string Pki::RootCertPem() const { return CertToPem(rootCert_.get()); }
std::string Pki::SignerCertPem() const { return CertToPem(signerCert_.get()); }

common::Result<CertAndKey> Pki::IssueServerCert(const std::vector<std::string>& hosts) const {
  std::string san = "DNS:localhost,IP:127.0.0.1";
  for (const std::string& h : hosts) {
    if (!IsPlainDnsName(h)) return common::Error(fmt::format("not a plain host name: {:?}", h));
    san += ",DNS:" + h;
  }
  auto key = NewKey();
  if (!key) return key.error();
  // Issued by the root, not the signer, valid for 825 days, for server authentication only.
  auto cert = MakeCert(key->get(), hosts.empty() ? "localhost" : hosts.front(), rootCert_.get(),
                       rootKey_.get(), 825,
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, san},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid:always"}});
  if (!cert) return cert.error();
  return CertAndKey{CertToPem(cert->get()), KeyToPem(key->get())};
}

common::Status Pki::WriteServerCert(const fs::path& stateDir,
                                    const std::vector<std::string>& hosts) const {
  auto issued = IssueServerCert(hosts);
  if (!issued) return issued.error();
  // Writes the key first, at 0600, then the certificate at 0644, the same order LoadOrCreate uses.
  if (auto st = WriteFileAtomic(stateDir / "server.key", issued->keyPem, 0600); !st) return st;
  return WriteFileAtomic(stateDir / "server.crt", issued->certPem, 0644);
}

common::Result<CertAndKey> Pki::IssueClientCert(std::string_view commonName) const {
  auto key = NewKey();
  if (!key) return key.error();
  auto cert = MakeCert(key->get(), commonName, rootCert_.get(), rootKey_.get(), 825,
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "clientAuth"},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid:always"}});
  if (!cert) return cert.error();
  // certPem holds the leaf first, then the signer and the root, so a reader that takes the first
  // PEM block gets the leaf.
  return CertAndKey{CertToPem(cert->get()) + ClientChainPem(), KeyToPem(key->get())};
}

std::string Pki::ClientChainPem() const { return SignerCertPem() + RootCertPem(); }

// Writes outDir/ssl/client.key and outDir/ssl/client.crt, the layout LoadHostIdentity reads.
common::Status WriteHostCreds(const Pki& pki, const fs::path& outDir, std::string_view commonName) {
  auto issued = pki.IssueClientCert(commonName);
  if (!issued) return issued.error();
  std::error_code ec;
  fs::create_directories(outDir / "ssl", ec);
  if (ec)
    return common::Error(fmt::format("create {}: {}", (outDir / "ssl").string(), ec.message()));
  if (auto st = WriteFileAtomic(outDir / "ssl" / "client.key", issued->keyPem, 0600); !st) {
    return st;
  }
  return WriteFileAtomic(outDir / "ssl" / "client.crt", issued->certPem, 0644);
}

}  // namespace platform_sim
