#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "pingwell/conn.h"

namespace pingwell {

// Two-way TLS settings: the host's client certificate (leaf and chain) and key, the CA set the
// server must chain to (the system's roots are not used), and the name the server must carry.
struct TlsSettings {
  std::string clientCertPem;
  std::string clientKeyPem;
  std::string caPem;
  std::string serverName;
};

// "client.crt", "client.key" and "cafile.pem" from `folder`; a file that cannot be read, a
// certificate and key that do not load, or a CA file without any certificate is an error.
common::Result<TlsSettings> LoadTlsSettings(const std::string& folder);

// A TLS client over `under`, the handshake done by `deadline`. Reads and writes of the result
// carry their own deadlines down to `under`.
common::Result<std::unique_ptr<Conn>> TlsClient(std::unique_ptr<Conn> under,
                                                const TlsSettings& settings, Deadline deadline);

}  // namespace pingwell
