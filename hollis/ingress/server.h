#pragma once

#include <string>

#include "common/error.h"

namespace hollis::ingress {

inline constexpr char kTypeIngressNewCell[] = "ProxyServer_TypeIngressNewCell";
inline constexpr char kTypeIngress[] = "ProxyServer_TypeIngress";
inline constexpr char kTypeCollector[] = "ProxyServer_TypeCollector";
inline constexpr char kTypeProxy[] = "ProxyServer_TypeProxy";

// A route to the platform: `URL` is always "http://host:port".
struct Server {
  std::string URL;
  std::string host;
  std::string port;
  std::string ServerType;  // one of the kType* names, or empty

  bool IsDirectIngress() const {
    return ServerType == kTypeIngressNewCell || ServerType == kTypeIngress;
  }
  bool operator==(const Server&) const = default;
};

// Classifies "scheme://host:port" against the platform ingress domain `domain`.
common::Result<Server> NewServer(const std::string& text, const std::string& domain);

// A server with its measured score.
struct ServerInfo {
  Server server;
  double Metric = 0;
  bool Jailed = false;
  double RawRTT = 0;

  // "Server: %s [Metric: %.2f] [RawRTT: %.2f]".
  std::string String() const;
};

// The new-cell server text of a region.
std::string NewCellServerText(const std::string& region, const std::string& domain);

}  // namespace hollis::ingress
