#pragma once

#include <kj/async-io.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace platform_sim {

struct ServerConfig {
  std::filesystem::path stateDir;  // the authority, server certificate and ports.json
  std::string listen;              // HTTPS "ADDR:PORT"; port 0 picks a free one
  std::string admin;               // plain HTTP "ADDR:PORT" for the admin API
  std::string clientId;
  std::filesystem::path hostCredsDir;  // holds ssl/client.crt and ssl/client.key
  std::vector<std::string> hosts;      // names the server certificate must cover
  kj::Duration maxPollWait = 60 * kj::SECONDS;
  // Largest request body the API takes (the body is held whole); larger ones get a 500.
  uint64_t maxBodyBytes = uint64_t{512} << 20;
  // Connectivity-test listener "ADDR:PORT" (plain ping and mutual-TLS agent ping); empty: none.
  std::string pingListen;
  // The installation token secret the deployment endpoint accepts; empty accepts any.
  std::string deployToken;
  // Collector servers ("HOST:PORT") that the deployed agent configuration lists.
  std::vector<std::string> collectors;
};

struct BoundPorts {
  unsigned api = 0;
  unsigned admin = 0;
};

// Sets up the authority and server certificate, listens on both ports, writes ports.json to the
// state folder, calls `onReady` and serves on the calling thread's event loop until `stop`
// resolves. Bind and certificate failures come back as errors.
common::Status RunServer(const ServerConfig& config, kj::AsyncIoContext& io,
                         const common::Clock& clock, kj::Promise<void> stop,
                         std::function<void(BoundPorts)> onReady);

}  // namespace platform_sim
