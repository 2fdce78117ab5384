/*
 * Serves HTTP/1.1 on a loopback port chosen by the kernel. One background thread accepts a
 * connection and splits requests by the blank line and Content-Length. It records each head and
 * body and writes back the handler's bytes until the client closes. Every blocking wait also polls
 * a wake pipe, which the destructor writes to. The counters and recordings are guarded by mu_, and
 * cv_ signals each finished connection to WaitClosed.
 */
#include "testing/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace testing_support {

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed sin_port makes the kernel pick a free port, which getsockname reads back below.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listenFd_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    std::abort();
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

LoopbackServer::~LoopbackServer() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

int LoopbackServer::connections() {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::vector<std::string> LoopbackServer::heads() {
  std::lock_guard lock(mu_);
  return heads_;
}

std::vector<std::string> LoopbackServer::bodies() {
  std::lock_guard lock(mu_);
  return bodies_;
}

void LoopbackServer::WaitClosed(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ >= n; });
}

// Waits for `fd` to be readable; false when the server is shutting down.
bool LoopbackServer::WaitReadable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
  }
  return (fds[1].revents & POLLIN) == 0;
}

void LoopbackServer::Loop() {
  while (WaitReadable(listenFd_)) {
    int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    {
      std::lock_guard lock(mu_);
      ++accepted_;
    }
    bool clientClosed = Serve(conn);
    ::close(conn);
    std::lock_guard lock(mu_);
    if (clientClosed) ++closed_;
    cv_.notify_all();
    // A connection ended by shutdown ends the loop for good.
    if (!clientClosed) return;
  }
}

// Serves requests on `conn` until the client closes it (true) or the server stops (false).
bool LoopbackServer::Serve(int conn) {
  std::string buf;
  while (true) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // EOF or a read error counts as the client closing, unless the wake pipe caused it.
      if (!Read(conn, buf)) return !stopping_;
    }
    std::string head = buf.substr(0, end + 4);
    size_t length = ContentLength(head);
    // A head ending at end = 40 with Content-Length 5 needs 49 buffered bytes. Any bytes beyond
    // that begin the next pipelined request.
    while (buf.size() < end + 4 + length) {
      if (!Read(conn, buf)) return !stopping_;
    }
    std::string body = buf.substr(end + 4, length);
    buf.erase(0, end + 4 + length);
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
      bodies_.push_back(body);
    }
    std::string answer = handler_(head, body);
    if (answer == kHang) {
      std::string ignored;
      while (Read(conn, ignored)) {
      }
      return !stopping_;
    }
    (void)!::write(conn, answer.data(), answer.size());
  }
}

bool LoopbackServer::Read(int conn, std::string& buf) {
  if (!WaitReadable(conn)) {
    stopping_ = true;
    return false;
  }
  char chunk[4096];
  ssize_t n = ::read(conn, chunk, sizeof(chunk));
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

size_t LoopbackServer::ContentLength(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of "\r\ncontent-length:", and strtoul skips the spaces after the colon. When
  // the header is missing, the body is taken as empty.
  return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

std::string HttpAnswer(int code, std::string_view reason, std::string_view body,
                       std::string_view extra) {
  // (200, "OK", "hi") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi".
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

}  // namespace testing_support
