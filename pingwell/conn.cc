/*
 * Dials TCP under one overall deadline and wraps the socket in a connection whose reads and writes
 * each end by a caller-given deadline. DialTcp splits HOST:PORT and resolves it: literals are
 * resolved directly, names on a detached thread so a slow lookup cannot hold the caller past the
 * deadline. It then tries each address with a non-blocking connect, polling for writability within
 * the share of the remaining time that AddressDeadline gives it. TcpConn keeps the socket
 * non-blocking with MSG_DONTWAIT and falls back to poll through WaitFor when the call would block.
 * Bytes pushed back are handed out before any recv.
 */
#include "pingwell/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace pingwell {
namespace {

// Waits for `events` on `fd` until the deadline; false on time-out.
common::Status WaitFor(int fd, short events, Deadline deadline, const char* what) {
  // The loop means an EINTR retries with the time left recomputed; a return of 0, poll's own
  // time-out, also loops and ends on the next check.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return common::Error(std::string(what) + ": i/o timeout");
    pollfd p{fd, events, 0};
    // The wait is capped at 2^30 ms so the conversion to poll's int timeout cannot overflow.
    int rc = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    // Any ready event counts, including an error or hang-up, so the caller's next recv, send or
    // SO_ERROR read reports the failure.
    if (rc > 0) return common::Status::Ok();
    if (rc < 0 && errno != EINTR)
      return common::Error(std::string(what) + ": " + std::strerror(errno));
  }
}

struct Address {
  int family = 0;
  int protocol = 0;
  sockaddr_storage addr{};
  socklen_t length = 0;
};

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<Address> addresses;
};

// getaddrinfo for a TCP connection, its result copied out.
int LookUp(const std::string& host, const std::string& port, int flags, std::vector<Address>& out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return rc;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    // Entries too large for sockaddr_storage are skipped rather than truncated.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address x;
    x.family = a->ai_family;
    x.protocol = a->ai_protocol;
    std::memcpy(&x.addr, a->ai_addr, a->ai_addrlen);
    x.length = a->ai_addrlen;
    out.push_back(x);
  }
  freeaddrinfo(res);
  return 0;
}

// The addresses of `host`, found by `deadline`. An address literal needs no lookup. A name's
// lookup cannot be interrupted, so it runs on a thread of its own that is left to finish alone
// when the deadline passes first.
common::Result<std::vector<Address>> Resolve(const std::string& host, const std::string& port,
                                             Deadline deadline) {
  std::vector<Address> literal;
  // With the numeric flags getaddrinfo refuses names instead of looking them up, so only an IP
  // literal with a numeric port returns here.
  if (LookUp(host, port, AI_NUMERICHOST | AI_NUMERICSERV, literal) == 0) return literal;
  // Shared with the lookup thread, so a result that arrives after the time-out still has a live
  // place to land.
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] {
      std::vector<Address> found;
      const int rc = LookUp(host, port, 0, found);
      std::lock_guard<std::mutex> lock(lookup->mu);
      lookup->rc = rc;
      lookup->addresses = std::move(found);
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return common::Error("lookup " + host + ": " + e.what());
  }
  std::unique_lock<std::mutex> lock(lookup->mu);
  // The predicate guards against spurious wakeups; false means the deadline passed while done was
  // still false.
  if (!lookup->cv.wait_until(lock, deadline, [&lookup] { return lookup->done; })) {
    return common::Error("lookup " + host + ": i/o timeout");
  }
  if (lookup->rc != 0) return common::Error("lookup " + host + ": " + gai_strerror(lookup->rc));
  return std::move(lookup->addresses);
}

}  // namespace

TcpConn::~TcpConn() {
  if (fd_ >= 0) close(fd_);
}

common::Result<std::size_t> TcpConn::Read(char* buf, std::size_t n, Deadline deadline) {
  // Pushed-back bytes are served on their own, without touching the socket, even when fewer than
  // n: 3 pending with n = 10 returns 3.
  if (!pending_.empty()) {
    const std::size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    pending_.erase(0, k);
    return k;
  }
  for (;;) {
    ssize_t got = recv(fd_, buf, n, MSG_DONTWAIT);
    // A return of 0 is end of stream and passes straight through as 0.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return common::Error(std::string("read: ") + std::strerror(errno));
    }
    if (auto st = WaitFor(fd_, POLLIN, deadline, "read"); !st) return st.error();
  }
}

common::Status TcpConn::Write(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal.
    ssize_t sent = send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      // A partial send only shortens the view, and the loop goes on until everything is written.
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return common::Error(std::string("write: ") + std::strerror(errno));
    }
    if (auto st = WaitFor(fd_, POLLOUT, deadline, "write"); !st) return st;
  }
  return common::Status::Ok();
}

bool SplitHostPort(std::string_view hostPort, std::string& host, std::string& port) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostPort.substr(0, colon);
  // Brackets come off only when both ends have one: "[::1]:443" gives host "::1" and port "443".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host = std::string(h);
  port = std::string(hostPort.substr(colon + 1));
  return true;
}

Deadline AddressDeadline(Deadline now, Deadline deadline, std::size_t addressesLeft) {
  constexpr auto kSaneMinimum = std::chrono::seconds(2);
  const auto remaining = deadline - now;
  // Example: 9 s left over 3 addresses gives 3 s each. 3 s over 3 gives 1 s, raised to the 2 s
  // minimum. 1 s left gives the whole 1 s. An addressesLeft of 0 counts as 1.
  auto share = remaining / static_cast<long>(std::max<std::size_t>(addressesLeft, 1));
  if (share < kSaneMinimum) share = std::min<Clock::duration>(remaining, kSaneMinimum);
  return now + share;
}

common::Result<std::unique_ptr<TcpConn>> DialTcp(std::string_view hostPort,
                                                 std::chrono::milliseconds timeout) {
  const std::string what = "dial tcp " + std::string(hostPort);
  if (hostPort.empty()) return common::Error("dial tcp: missing address");
  std::string host, port;
  if (!SplitHostPort(hostPort, host, port) || port.empty()) {
    return common::Error(what + ": missing port in address");
  }
  const Deadline deadline = Clock::now() + timeout;
  auto addresses = Resolve(host, port, deadline);
  if (!addresses) return common::Error(what + ": " + addresses.error().message());
  std::string lastError = "no address";
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const Address& a = (*addresses)[i];
    int fd = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, a.protocol);
    // A socket that cannot be created skips the address without changing lastError.
    if (fd < 0) continue;
    // EINPROGRESS is the usual start of a non-blocking connect; any other error fails this address
    // at once.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.length) != 0 &&
        errno != EINPROGRESS) {
      lastError = std::strerror(errno);
      close(fd);
      continue;
    }
    // addressesLeft includes this address, so the last one gets all the time still left before the
    // overall deadline.
    const Deadline mine = AddressDeadline(Clock::now(), deadline, addresses->size() - i);
    auto waited = WaitFor(fd, POLLOUT, mine, "connect");
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only means the connect finished; SO_ERROR tells whether it succeeded, e.g.
    // ECONNREFUSED.
    if (waited) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    // The descriptor passes to TcpConn, whose destructor closes it.
    if (waited && err == 0) return std::make_unique<TcpConn>(fd);
    lastError = waited ? std::strerror(err) : waited.error().message();
    close(fd);
  }
  return common::Error(what + ": " + lastError);
}

}  // namespace pingwell
