/*
 * Asks the selector for the best server and reuses the caller's transport while that server is
 * unchanged; otherwise it builds a new one, which needs a known server type and the system proxy
 * provider's answer for that server.
 */
#include "hollis/ingress/transport_manager.h"

namespace hollis::ingress {

TransportManagerImpl::Choice TransportManagerImpl::GetBestTransport(
    const std::shared_ptr<Transport>& current) {
  auto best = selector_.GetOptimalServer();
  // No server list: transport and server both come back null.
  if (!best) return Choice{nullptr, nullptr, best.error()};
  auto [server, changed] = *best;
  // A transport that failed to build is built again on the next request.
  if (!changed && current && current->server() == server) {
    return Choice{current, server, std::nullopt};
  }
  auto transport = getClientTransport(server);
  if (!transport) return Choice{nullptr, server, transport.error()};
  return Choice{*transport, server, std::nullopt};
}

common::Result<std::shared_ptr<Transport>> TransportManagerImpl::getClientTransport(
    const ServerHandle& server) {
  if (!server) return common::Error("best server is nil");
  const Server& s = server->server;
  // Proxy servers, collectors on port 8037 and direct ingress servers pass; any other type fails
  // before the proxy lookup.
  bool viaProxy =
      s.ServerType == kTypeProxy || (s.ServerType == kTypeCollector && s.port == "8037");
  if (!viaProxy && !s.IsDirectIngress()) return common::Error("unknown Server type");
  if (selector_.systemProxy() == nullptr) return common::Error("ProxyProvider is nil");
  auto proxy = selector_.systemProxy()->GetSystemProxyInfo(s);
  if (!proxy) return proxy.error();
  return std::make_shared<Transport>(server, *proxy, context_);
}

}  // namespace hollis::ingress
