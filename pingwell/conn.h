#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pingwell {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A byte stream whose every read and write ends by a deadline.
class Conn {
 public:
  virtual ~Conn() = default;
  // Up to `n` bytes; 0 at the end of the stream.
  virtual common::Result<std::size_t> Read(char* buf, std::size_t n, Deadline deadline) = 0;
  virtual common::Status Write(std::string_view data, Deadline deadline) = 0;
};

// A TCP connection. Bytes already read past a protocol head (a proxy's CONNECT answer) are handed
// out first, since they belong to the stream that follows.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(int fd) : fd_(fd) {}
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  common::Result<std::size_t> Read(char* buf, std::size_t n, Deadline deadline) override;
  common::Status Write(std::string_view data, Deadline deadline) override;
  void PushBack(std::string bytes) { pending_ = std::move(bytes) + pending_; }

 private:
  int fd_;
  std::string pending_;
};

// Connects to "HOST:PORT" (an IPv6 literal in brackets) within `timeout`, the name's lookup
// included. Each address tried gets an even share of the time left (at least two seconds, when
// that much is left), so that one that never answers leaves time for the others.
common::Result<std::unique_ptr<TcpConn>> DialTcp(std::string_view hostPort,
                                                 std::chrono::milliseconds timeout);

// The deadline for one connect attempt when `addressesLeft` addresses (this one included) share
// the time up to `deadline`.
Deadline AddressDeadline(Deadline now, Deadline deadline, std::size_t addressesLeft);

// "HOST:PORT" split at its last colon, brackets removed from the host; false without a port.
bool SplitHostPort(std::string_view hostPort, std::string& host, std::string& port);

}  // namespace pingwell
