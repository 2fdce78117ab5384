/*
 * Runs the accept loop for the HTTPS port: each accepted stream becomes its own task in the
 * listener's TaskSet, and the loop calls itself for the next connection.
 */
#include "tools/platform_sim/tls_listener.h"

#include "tools/platform_sim/connection_watch.h"

namespace platform_sim {
namespace {

kj::Promise<void> ServeTls(TlsListener& l, kj::Own<kj::AsyncIoStream> c) {
  auto watch = ConnectionWatch::Start(*c, l.events, l.timer, l.log);
  // Without a watch the TLS handshake starts at once; with one it waits until the watch reports
  // the client hello, and attach keeps the watch alive until the connection's HTTP serving ends.
  kj::Promise<void> hello = watch.get() != nullptr ? watch->HelloSeen() : kj::READY_NOW;
  return hello.then([&l, c = kj::mv(c)]() mutable { return l.tls.wrapServer(kj::mv(c)); })
      .then([&l](kj::Own<kj::AsyncIoStream> s) { return l.server.listenHttp(kj::mv(s)); })
      .attach(kj::mv(watch));
}

}  // namespace

kj::Promise<void> AcceptTls(kj::ConnectionReceiver& port, TlsListener& l) {
  return port.accept().then([&port, &l](kj::Own<kj::AsyncIoStream> c) {
    l.connections.add(ServeTls(l, kj::mv(c)));
    // A failure in one connection's task goes to the TaskSet's error handler and does not break
    // this chain; only a failed accept ends the loop.
    return AcceptTls(port, l);
  });
}

}  // namespace platform_sim
