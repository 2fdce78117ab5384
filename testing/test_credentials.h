#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

struct HostCredentials {
  std::string certPem;    // client.crt: the host certificate
  std::string keyPem;     // client.key: "PRIVATE KEY" block
  std::string certDer;    // DER bytes of the certificate
  std::string keyDer;     // DER bytes inside the key's PEM block
};

// A fresh EC key and a self-signed certificate for it.
HostCredentials MakeHostCredentials();

// Writes client.crt and client.key into `certFolder` (created if missing).
HostCredentials WriteHostCredentials(const std::filesystem::path& certFolder);

}  // namespace testing_support
