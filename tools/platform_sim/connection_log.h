#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tools/platform_sim/client_hello.h"

namespace platform_sim {

// One TLS connection to the platform listener, as the platform saw it.
struct ConnectionRecord {
  uint64_t id = 0;
  std::chrono::system_clock::time_point opened;
  std::optional<ClientHello> hello;  // none when the first record was no ClientHello
  // When the client closed its side (sent its FIN), whatever the server was doing then.
  std::optional<std::chrono::system_clock::time_point> clientClosed;
};

// Every connection accepted on the platform listener, in arrival order. Event-loop thread only.
class ConnectionLog final {
 public:
  uint64_t Open();
  void SetHello(uint64_t id, ClientHello hello);
  void ClientClosed(uint64_t id);
  void Clear() { connections_.clear(); }
  const std::deque<ConnectionRecord>& all() const { return connections_; }

  // [{"id","openedMs","serverName","offersSession","clientClosedMs"}], "serverName" and
  // "offersSession" null without a ClientHello, "clientClosedMs" null while the client keeps it.
  nlohmann::json ToJson() const;

 private:
  ConnectionRecord* find(uint64_t id);

  uint64_t next_ = 1;
  std::deque<ConnectionRecord> connections_;
};

}  // namespace platform_sim
