/*
 * Builds a transport's dialer from the shared network, timer, TLS client and proxy, then a pool
 * that dials through it.
 */
#include "hollis/ingress/transport.h"

namespace hollis::ingress {

Transport::Transport(ServerHandle server, std::optional<ProxyInfo> proxy,
                     TransportContext context)
    : server_(std::move(server)),
      proxy_(std::move(proxy)),
      context_(context),
      dialer_(NewDialer(context.network, context.timer, context.tls, proxy_)),
      pool_(*dialer_, context.timer, context.headerTable) {}

}  // namespace hollis::ingress
