#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform_sim {

// What a TLS client says about itself in its first message: the host it asks for, and whether
// it offers a session from an earlier connection (a TLS 1.3 pre-shared key or a TLS 1.2 ticket).
struct ClientHello {
  std::string serverName;
  bool offersSession = false;
};

// The bytes of the first TLS record, header included, as its header announces them; nullopt
// until the header has arrived or when `start` is not a handshake record.
std::optional<size_t> FirstRecordSize(std::string_view start);

// Reads the ClientHello in `record` (one whole TLS record); nullopt when it is none.
std::optional<ClientHello> ReadClientHello(std::string_view record);

}  // namespace platform_sim
