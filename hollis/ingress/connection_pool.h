#pragma once

#include <kj/async-io.h>
#include <kj/compat/http.h>
#include <kj/timer.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hollis/ingress/dialer.h"

namespace hollis::ingress {

// Connections per host, and how long an idle one is kept for the next request.
inline constexpr unsigned kConnectionsPerHost = 2;
inline constexpr kj::Duration kIdleConnectionTimeout = 90 * kj::SECONDS;

// One HTTP/1.1 connection to a host: one request at a time.
struct PooledConnection {
  kj::Own<kj::AsyncIoStream> stream;
  kj::Own<kj::HttpClient> http;  // speaks over `stream`
  std::string address;           // the address dialled for it
  bool reused = false;           // it carried a request before this one
};

class ConnectionPool;

// The right to one of a host's connection slots, held for one request. It comes with a kept
// connection when one is idle; otherwise the holder dials one. Giving it back with `Release`
// keeps the connection for the next request; dropping it closes the connection and frees the
// slot for the next waiter.
class ConnectionLease {
 public:
  ConnectionLease(ConnectionPool& pool, std::string host, kj::Own<PooledConnection> connection)
      : pool_(pool), host_(std::move(host)), connection_(kj::mv(connection)) {}
  ~ConnectionLease() noexcept(false);
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;

  // Drops a kept connection whose peer has closed it meanwhile (one system call). Needed only
  // for requests that cannot be sent again on a new connection if the kept one fails.
  void DropIfClosed();
  // Null until a connection is kept or dialled.
  PooledConnection* connection() { return connection_.get(); }
  const PooledConnection* connection() const { return connection_.get(); }
  // The address the last dial went to, even when it failed.
  const std::string& lastDialled() const { return lastDialled_; }
  // Dials a new connection for the slot, dropping the one held, if any.
  kj::Promise<std::optional<common::Error>> Dial(const DialTarget& target);
  // The request ended cleanly: the connection may carry the next one.
  void Release();

 private:
  ConnectionPool& pool_;
  std::string host_;
  kj::Own<PooledConnection> connection_;
  std::string lastDialled_;
};

// The connections of one transport: at most kConnectionsPerHost per host, each carrying one
// request at a time; requests beyond that wait in order of arrival. Idle connections are closed
// after kIdleConnectionTimeout. Loop thread.
class ConnectionPool {
 public:
  ConnectionPool(Dialer& dialer, kj::Timer& timer, const kj::HttpHeaderTable& responseHeaders);
  ~ConnectionPool() noexcept(false);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A slot for `target`'s host, once one is free. Dropping the promise leaves the queue.
  kj::Promise<kj::Own<ConnectionLease>> Acquire(const DialTarget& target);

  // What the pool holds now, for tests and metrics.
  size_t IdleConnections() const;

 private:
  friend class ConnectionLease;
  struct Idle {
    kj::Own<PooledConnection> connection;
    kj::Promise<void> expiry = nullptr;
  };
  struct Host {
    unsigned busy = 0;
    std::vector<kj::Own<Idle>> idle;  // newest last; an expired one holds no connection
    std::deque<kj::Own<kj::PromiseFulfiller<kj::Own<ConnectionLease>>>> waiters;
  };

  static std::string Key(const DialTarget& target);
  kj::Own<ConnectionLease> lease(const std::string& key, Host& host);
  kj::Own<PooledConnection> takeIdle(Host& host);
  void giveBack(const std::string& key, kj::Own<PooledConnection> connection);
  void slotFreed(const std::string& key);
  kj::Own<PooledConnection> newConnection(DialResult dialled);

  Dialer& dialer_;
  kj::Timer& timer_;
  const kj::HttpHeaderTable& responseHeaders_;
  std::map<std::string, Host> hosts_;
};

// Whether the peer of an idle connection has closed it or sent something unasked: either way it
// cannot carry another request.
bool IdleConnectionIsDead(const kj::AsyncIoStream& stream);

}  // namespace hollis::ingress
