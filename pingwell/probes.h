#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "pingwell/conn.h"
#include "pingwell/proxy.h"

namespace pingwell {

// The four network tests, each on its own: the driver composes them.
class Probes {
 public:
  virtual ~Probes() = default;
  // socketConnectTest: a TCP connection (or a tunnel through the proxy) to the address.
  virtual common::Result<std::unique_ptr<Conn>> SocketConnect(const std::string& address) = 0;
  // orvPingTest: the plain-text probe and a reply of at least one byte.
  virtual common::Status OrvPing(Conn& conn) = 0;
  // tlsConnectTest: a new two-way TLS connection with the host's certificate.
  virtual common::Result<std::unique_ptr<Conn>> TlsConnect(const std::string& address) = 0;
  // agentPingTest: the agent ping over TLS and a reply of at least one byte.
  virtual common::Status AgentPing(Conn& conn) = 0;
};

// Wire messages.
inline constexpr std::string_view kPingProbe = "ORVANE.PING";
extern const std::string kAgentPing;  // 33 bytes

struct ProbeLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds io{std::chrono::seconds(10)};
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};
};

// The real tests over the network, through `proxy` when set; certificates from `folder`.
std::unique_ptr<Probes> NewNetProbes(std::string folder, std::optional<ProxyUrl> proxy,
                                     std::function<void(const std::string&)> debug,
                                     ProbeLimits limits = {});

}  // namespace pingwell
