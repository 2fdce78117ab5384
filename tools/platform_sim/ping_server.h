#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace platform_sim {

struct PingServerConfig {
  std::string listen;       // "ADDR:PORT" (IPv4); port 0 picks a free one
  std::string certPem;      // server certificate (and chain)
  std::string keyPem;       // its key
  std::string clientCaPem;  // client certificates must chain to one of these
};

// The platform's message servers as a connectivity test sees them: on one port, a plain
// connection that sends the "ORVANE.PING" probe gets a reply, and a TLS connection (told apart by
// its first byte) must present a client certificate from the platform's CA; its agent ping gets a
// reply too. Connections are served one at a time on the server's own thread, each with a
// 5-second limit on every read, write and handshake.
class PingServer final {
 public:
  static common::Result<std::unique_ptr<PingServer>> Start(const PingServerConfig& config);
  ~PingServer();  // stops the thread
  PingServer(const PingServer&) = delete;
  PingServer& operator=(const PingServer&) = delete;

  unsigned port() const { return port_; }
  unsigned plainPings() const { return plainPings_.load(); }
  unsigned agentPings() const { return agentPings_.load(); }

 private:
  PingServer() = default;
  void run();
  void serve(int fd);

  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  unsigned port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  std::atomic<unsigned> plainPings_{0};
  std::atomic<unsigned> agentPings_{0};
};

}  // namespace platform_sim
