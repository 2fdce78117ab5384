#pragma once

#include <kj/async-io.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace hollis::ingress {

// Where the trusted roots come from. Empty fields mean OpenSSL's defaults (the system store).
struct TlsClientOptions {
  std::string caFile;
  std::string caDirectory;
};

// The client side of TLS over any KJ stream (a TCP connection, or a tunnel through a proxy).
// Certificates are checked against the trusted roots and the host name; TLS 1.2 at least. The
// last session each host and port gave is kept, so a new connection resumes it. Loop thread.
class TlsClient {
 public:
  virtual ~TlsClient() = default;

  // Handshakes as a client of `host` (sent as the server name unless it is an address) over
  // `stream`. The promise fails with the library's text when the handshake or a check fails.
  // Reads and writes of the returned stream may run at the same time, as HTTP needs.
  virtual kj::Promise<kj::Own<kj::AsyncIoStream>> Connect(kj::Own<kj::AsyncIoStream> stream,
                                                          const std::string& host,
                                                          uint16_t port) = 0;
};

common::Result<std::unique_ptr<TlsClient>> NewTlsClient(const TlsClientOptions& options);

}  // namespace hollis::ingress
