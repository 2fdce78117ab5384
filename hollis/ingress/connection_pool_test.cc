/*
 * Tests ConnectionPool on the fixture's own event loop, using a dialer that hands out in-process
 * socket pairs and keeps their far ends so a test can close the peer. Each test takes leases by
 * waiting on Acquire and dials only when a lease comes without a kept connection. The tests check
 * the two-slot limit per host, waiter order, reuse of released connections and dropping of kept
 * connections whose peer closed.
 */
#include "hollis/ingress/connection_pool.h"

#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <vector>

namespace hollis::ingress {
namespace {

// Dials socket pairs: the far ends stay here, so a test can close one as a platform would.
class PairDialer final : public Dialer {
 public:
  explicit PairDialer(kj::AsyncIoProvider& provider) : provider_(provider) {}
  // Counts calls so a test can show that a kept connection was reused rather than dialled again;
  // the address "<host>-address" names the host that was dialled.
  kj::Promise<DialResult> Dial(const DialTarget& target) override {
    ++dials;
    auto pipe = provider_.newTwoWayPipe();
    farEnds.push_back(kj::mv(pipe.ends[1]));
    return DialResult{kj::mv(pipe.ends[0]), target.host + "-address", std::nullopt};
  }
  int dials = 0;
  std::vector<kj::Own<kj::AsyncIoStream>> farEnds;

 private:
  kj::AsyncIoProvider& provider_;
};

class ConnectionPoolTest : public ::testing::Test {
 protected:
  ~ConnectionPoolTest() noexcept override {
    poolOwner_.reset();  // before the dialer's far ends and the loop
  }
  kj::Own<ConnectionLease> Take(const char* host = "a") {
    return pool_.Acquire(Target(host)).wait(io_.waitScope);
  }
  // On a fresh pool no connection is idle, so the first two calls for a host each dial once.
  kj::Own<ConnectionLease> TakeDialled(const char* host = "a") {
    auto lease = Take(host);
    if (lease->connection() == nullptr) {
      EXPECT_FALSE(lease->Dial(Target(host)).wait(io_.waitScope).has_value());
    }
    return lease;
  }
  static DialTarget Target(const char* host) {
    return DialTarget{.host = host, .port = 443, .tls = true, .connectTo = ""};
  }
  // Runs the loop without blocking and reports whether the promise has resolved, so a test can see
  // that a waiter is still queued.
  bool Ready(kj::Promise<kj::Own<ConnectionLease>>& waiting) {
    return waiting.poll(io_.waitScope);
  }

  // Held by unique_ptr: KJ's destructors may throw, a test's may not.
  std::unique_ptr<kj::AsyncIoContext> ioOwner_ =
      std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo());
  kj::AsyncIoContext& io_ = *ioOwner_;
  kj::HttpHeaderTable table_;
  std::unique_ptr<PairDialer> dialerOwner_ = std::make_unique<PairDialer>(*io_.provider);
  PairDialer& dialer_ = *dialerOwner_;
  std::unique_ptr<ConnectionPool> poolOwner_ =
      std::make_unique<ConnectionPool>(dialer_, io_.provider->getTimer(), table_);
  ConnectionPool& pool_ = *poolOwner_;
};

TEST_F(ConnectionPoolTest, ThirdRequestWaitsAndTakesTheReleasedConnection) {
  auto first = TakeDialled();
  auto second = TakeDialled();
  auto waiting = pool_.Acquire(Target("a"));
  EXPECT_FALSE(Ready(waiting));
  // Another host has slots of its own.
  auto other = Take("b");
  EXPECT_EQ(other->connection(), nullptr);

  PooledConnection* kept = first->connection();
  first->Release();
  first = nullptr;
  ASSERT_TRUE(Ready(waiting));
  auto third = waiting.wait(io_.waitScope);
  EXPECT_EQ(third->connection(), kept);
  EXPECT_TRUE(third->connection()->reused);
  // The waiter got first's kept connection, so the count stays at the two dials made for first and
  // second.
  EXPECT_EQ(dialer_.dials, 2);
}

TEST_F(ConnectionPoolTest, UnreleasedConnectionIsClosedButItsSlotFreed) {
  auto first = TakeDialled();
  auto second = TakeDialled();
  auto waiting = pool_.Acquire(Target("a"));
  first = nullptr;  // the request did not end cleanly
  ASSERT_TRUE(Ready(waiting));
  // The slot passes on, but its connection was closed rather than kept, so the waiter gets a lease
  // with none.
  EXPECT_EQ(waiting.wait(io_.waitScope)->connection(), nullptr);
  EXPECT_EQ(pool_.IdleConnections(), 0u);
}

TEST_F(ConnectionPoolTest, WaiterThatGaveUpTakesNoSlot) {
  auto first = TakeDialled();
  auto second = TakeDialled();
  auto gaveUp = pool_.Acquire(Target("a"));
  auto waiting = pool_.Acquire(Target("a"));
  // Dropping this promise takes it out of the queue, so the slot freed next goes to the later
  // waiter.
  gaveUp = nullptr;
  first = nullptr;
  EXPECT_TRUE(Ready(waiting));
}

TEST_F(ConnectionPoolTest, KeptConnectionsThePeerClosedAreDroppedOnRequest) {
  auto first = TakeDialled();
  auto second = TakeDialled();
  first->Release();
  second->Release();
  first = nullptr;
  second = nullptr;
  EXPECT_EQ(pool_.IdleConnections(), 2u);
  // The newest is handed out first; its peer has closed it.
  dialer_.farEnds[1] = nullptr;
  auto next = Take();
  next->DropIfClosed();
  EXPECT_EQ(next->connection(), nullptr);
  next = nullptr;
  // The older one is alive and stays.
  auto older = Take();
  older->DropIfClosed();
  ASSERT_NE(older->connection(), nullptr);
  EXPECT_EQ(older->connection()->address, "a-address");
}

}  // namespace
}  // namespace hollis::ingress
