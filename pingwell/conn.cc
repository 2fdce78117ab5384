#include "pingwell/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pingwell {
namespace {

// Waits for `events` on `fd` until the deadline; false on time-out.
common::Status WaitFor(int fd, short events, Deadline deadline, const char* what) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return common::Error(std::string(what) + ": i/o timeout");
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (rc > 0) return common::Status::Ok();
    if (rc < 0 && errno != EINTR)
      return common::Error(std::string(what) + ": " + std::strerror(errno));
  }
}

}  // namespace

TcpConn::~TcpConn() {
  if (fd_ >= 0) close(fd_);
}

common::Result<std::size_t> TcpConn::Read(char* buf, std::size_t n, Deadline deadline) {
  if (!pending_.empty()) {
    const std::size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    pending_.erase(0, k);
    return k;
  }
  for (;;) {
    ssize_t got = recv(fd_, buf, n, MSG_DONTWAIT);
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
    ssize_t sent = send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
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
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host = std::string(h);
  port = std::string(hostPort.substr(colon + 1));
  return true;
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
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return common::Error(what + ": lookup " + host + ": " + gai_strerror(rc));
  }
  std::string lastError = "no address";
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      lastError = std::strerror(errno);
      close(fd);
      continue;
    }
    auto waited = WaitFor(fd, POLLOUT, deadline, "connect");
    int err = 0;
    socklen_t len = sizeof err;
    if (waited) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (waited && err == 0) {
      freeaddrinfo(res);
      return std::make_unique<TcpConn>(fd);
    }
    lastError = waited ? std::strerror(err) : waited.error().message();
    close(fd);
  }
  freeaddrinfo(res);
  return common::Error(what + ": " + lastError);
}

}  // namespace pingwell
