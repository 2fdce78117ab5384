#pragma once

#include <kj/async-io.h>
#include <kj/async-unix.h>
#include <kj/timer.h>

#include "tools/platform_sim/connection_log.h"

namespace platform_sim {

// Watches one accepted connection beside the server that serves it, through a duplicate of its
// descriptor that only peeks and polls: records the ClientHello before the handshake starts, and
// the moment the client closes its side, even while the server holds an answer back and reads
// nothing. Event-loop thread; lives as long as the connection.
class ConnectionWatch final {
 public:
  // Null when `connection` has no descriptor to watch.
  static kj::Own<ConnectionWatch> Start(kj::AsyncIoStream& connection, kj::UnixEventPort& port,
                                        kj::Timer& timer, ConnectionLog& log);
  ConnectionWatch(int fd, kj::UnixEventPort& port, kj::Timer& timer, ConnectionLog& log);
  ~ConnectionWatch() noexcept(false);
  KJ_DISALLOW_COPY(ConnectionWatch);

  // Resolves when the ClientHello is in (or never will be: the stream ended, it is no TLS, or
  // the client took too long); the handshake may start then.
  kj::Promise<void> HelloSeen();

 private:
  kj::Promise<void> peekHello();
  kj::Promise<void> watchClose();
  // Records the client's close when it has happened; whether it has.
  bool noteClientClose();

  // Declared before the observer, so the descriptor is closed only after the observer has taken
  // it out of the event port.
  kj::AutoCloseFd fd_;
  kj::Timer& timer_;
  ConnectionLog& log_;
  uint64_t id_;
  kj::UnixEventPort::FdObserver observer_;
  kj::Promise<void> closeWatch_ = nullptr;
  bool closeSeen_ = false;
};

}  // namespace platform_sim
