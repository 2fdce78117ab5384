/*
 * Pools HTTP connections per "host:port" key, with at most kConnectionsPerHost leased at once.
 * Acquire hands out a ConnectionLease or queues a fulfiller; a lease carries the newest live idle
 * connection or dials its own. Release puts the connection on the host's idle list, where a timer
 * empties it after kIdleConnectionTimeout, and the lease's destructor passes its slot to the next
 * waiting caller.
 */
#include "hollis/ingress/connection_pool.h"

#include <sys/socket.h>

#include <cerrno>

namespace hollis::ingress {

bool IdleConnectionIsDead(const kj::AsyncIoStream& stream) {
  KJ_IF_MAYBE (fd, stream.getFd()) {
    char byte;
    // Peeks one byte without blocking or consuming it: EAGAIN, EWOULDBLOCK or EINTR mean an open,
    // quiet socket; any other error counts as dead.
    ssize_t n = recv(*fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return true;  // closed, or bytes nobody asked for
  }
  // A stream without a descriptor can't be checked and is kept.
  return false;
}

ConnectionLease::~ConnectionLease() noexcept(false) {
  connection_ = nullptr;  // an unfinished request leaves its connection unusable
  // Runs for every lease, so busy drops even after a failed request; the slot may pass straight to
  // a waiter.
  pool_.slotFreed(host_);
}

kj::Promise<std::optional<common::Error>> ConnectionLease::Dial(const DialTarget& target) {
  connection_ = nullptr;
  return pool_.dialer_.Dial(target).then(
      [this](DialResult dialled) -> std::optional<common::Error> {
        lastDialled_ = dialled.address;
        if (dialled.error) return kj::mv(dialled.error);
        connection_ = pool_.newConnection(kj::mv(dialled));
        return std::nullopt;
      });
}

void ConnectionLease::DropIfClosed() {
  if (connection_ && IdleConnectionIsDead(*connection_->stream)) connection_ = nullptr;
}

// Must come before destruction to keep the connection; it leaves connection_ empty, so the
// destructor then only frees the slot.
void ConnectionLease::Release() {
  if (connection_) pool_.giveBack(host_, kj::mv(connection_));
}

ConnectionPool::ConnectionPool(Dialer& dialer, kj::Timer& timer,
                               const kj::HttpHeaderTable& responseHeaders)
    : dialer_(dialer), timer_(timer), responseHeaders_(responseHeaders) {}

ConnectionPool::~ConnectionPool() noexcept(false) = default;

std::string ConnectionPool::Key(const DialTarget& target) {
  return target.host + ":" + std::to_string(target.port);
}

kj::Promise<kj::Own<ConnectionLease>> ConnectionPool::Acquire(const DialTarget& target) {
  std::string key = Key(target);
  Host& host = hosts_[key];
  // A free slot is skipped while anyone is queued, so waiters are served in arrival order.
  if (host.busy < kConnectionsPerHost && host.waiters.empty()) return lease(key, host);
  auto paf = kj::newPromiseAndFulfiller<kj::Own<ConnectionLease>>();
  host.waiters.push_back(kj::mv(paf.fulfiller));
  return kj::mv(paf.promise);
}

size_t ConnectionPool::IdleConnections() const {
  size_t n = 0;
  for (const auto& [key, host] : hosts_) {
    for (const auto& idle : host.idle) n += idle->connection ? 1 : 0;
  }
  return n;
}

kj::Own<ConnectionLease> ConnectionPool::lease(const std::string& key, Host& host) {
  ++host.busy;
  // takeIdle may give an empty Own, in which case the lease has no connection until Dial.
  return kj::heap<ConnectionLease>(*this, key, takeIdle(host));
}

// The newest idle connection that has not expired; expired ones are dropped on the way.
kj::Own<PooledConnection> ConnectionPool::takeIdle(Host& host) {
  while (!host.idle.empty()) {
    kj::Own<Idle> idle = kj::mv(host.idle.back());
    host.idle.pop_back();
    if (idle->connection) {
      idle->connection->reused = true;
      return kj::mv(idle->connection);
    }
  }
  return kj::Own<PooledConnection>();
}

void ConnectionPool::giveBack(const std::string& key, kj::Own<PooledConnection> connection) {
  Host& host = hosts_[key];
  auto idle = kj::heap<Idle>();
  Idle* entry = idle.get();
  // The entry stays in the list once expired (a promise cannot end itself); takeIdle drops it.
  idle->expiry = timer_.afterDelay(kIdleConnectionTimeout)
                     .then([entry]() { entry->connection = nullptr; })
                     .eagerlyEvaluate(nullptr);
  idle->connection = kj::mv(connection);
  host.idle.push_back(kj::mv(idle));
  // Past kConnectionsPerHost entries the oldest is erased, and its pending timer with it.
  if (host.idle.size() > kConnectionsPerHost) host.idle.erase(host.idle.begin());
}

void ConnectionPool::slotFreed(const std::string& key) {
  auto it = hosts_.find(key);
  if (it == hosts_.end()) return;
  Host& host = it->second;
  --host.busy;
  while (!host.waiters.empty()) {
    auto waiter = kj::mv(host.waiters.front());
    host.waiters.pop_front();
    // A waiter that gave up has nobody to hand the slot to.
    if (waiter->isWaiting()) {
      // lease increments busy again, so a handed-over slot leaves busy unchanged.
      waiter->fulfill(lease(key, host));
      return;
    }
  }
  // A host with nothing leased and nothing idle leaves the map; hosts_[key] makes it again on
  // demand.
  if (host.busy == 0 && host.idle.empty()) hosts_.erase(it);
}

kj::Own<PooledConnection> ConnectionPool::newConnection(DialResult dialled) {
  auto connection = kj::heap<PooledConnection>();
  connection->stream = kj::mv(dialled.stream);
  connection->address = kj::mv(dialled.address);
  // The HTTP client works through the stream owned by the same PooledConnection.
  connection->http = kj::newHttpClient(responseHeaders_, *connection->stream);
  return connection;
}

}  // namespace hollis::ingress
