/*
 * Drives keep-alive HTTP/1.1 clients over unix sockets from one thread with epoll. Each connection
 * has one PUT in flight, and a complete answer immediately starts the next request on the same
 * connection. RunLoad builds the request once, connects every client, then loops until the
 * deadline. In that loop it writes any unsent part on EPOLLOUT and parses answers with
 * AnswerLength. A failed connect, a closed connection, a malformed answer and a non-200 status
 * each count as errors. A closed connection is not reopened.
 */
#include "load_generator.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Conn {
  int fd = -1;
  std::string out;
  size_t sent = 0;
  std::string in;
  Clock::time_point started;
};

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  // Connecting a unix socket completes at once unless the backlog is full.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The socket is blocking only for connect, so a full backlog waits instead of failing. The old
  // flags are then restored, leaving the socket non-blocking for the epoll loop.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, flags);
  return fd;
}

// Length of one whole answer at the start of `in`, or 0 when more is needed; -1 when malformed.
long AnswerLength(const std::string& in) {
  auto end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t headEnd = end + 4;
  std::string head = in.substr(0, headEnd);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto cl = lower.find("content-length:");
  if (cl != std::string::npos) {
    long n = std::strtol(head.c_str() + cl + 15, nullptr, 10);
    // For "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n" the head ends at 39, so the whole answer
    // is 55 bytes. Until 55 bytes have arrived, this returns 0.
    return in.size() >= headEnd + n ? static_cast<long>(headEnd + n) : 0;
  }
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    // The search starts at the head's own final CRLF, so an empty chunked body ("0\r\n\r\n" right
    // after the head) also matches. The 7 is the terminator's length.
    auto term = in.find("\r\n0\r\n\r\n", headEnd - 2);
    return term == std::string::npos ? 0 : static_cast<long>(term + 7);
  }
  return -1;
}

}  // namespace

LoadResult RunLoad(const std::string& socketPath, const std::string& host, const std::string& path,
                   int clients, size_t bodyBytes, std::chrono::milliseconds duration) {
  // Built once. Every request on every connection sends these same bytes, with bodyBytes 'b'
  // characters and a matching Content-Length.
  std::string request = "PUT " + path + " HTTP/1.1\r\nHost: " + host +
                        "\r\nComponent-ID: bench\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Length: " +
                        std::to_string(bodyBytes) + "\r\n\r\n" + std::string(bodyBytes, 'b');
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(static_cast<size_t>(clients));
  std::vector<double> latencies;
  LoadResult result;
  // startRequest uses EPOLL_CTL_MOD, so each socket must first be added to epoll. EPOLLOUT is
  // watched only while part of the request is still unsent.
  auto startRequest = [&](Conn& c) {
    c.out = request;
    c.sent = 0;
    c.in.clear();
    c.started = Clock::now();
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) c.sent = static_cast<size_t>(n);
    epoll_event ev{};
    ev.events = EPOLLIN | (c.sent < c.out.size() ? uint32_t{EPOLLOUT} : 0u);
    // These pointers into conns stay valid because the vector is never resized after it is
    // created.
    ev.data.ptr = &c;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
  };
  for (auto& c : conns) {
    c.fd = Connect(socketPath);
    if (c.fd < 0) {
      ++result.errors;
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    startRequest(c);
  }
  const auto begin = Clock::now();
  const auto deadline = begin + duration;
  long done = 0;
  std::vector<epoll_event> events(static_cast<size_t>(clients) + 1);
  char buf[65536];
  while (Clock::now() < deadline) {
    // The 50 ms timeout lets the deadline be checked even when no answer arrives.
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int i = 0; i < n; ++i) {
      Conn& c = *static_cast<Conn*>(events[i].data.ptr);
      if ((events[i].events & EPOLLOUT) && c.sent < c.out.size()) {
        ssize_t w = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (w > 0) c.sent += static_cast<size_t>(w);
        if (c.sent == c.out.size()) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = &c;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
      }
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        // One recv of up to 64 KiB per event. Epoll is level-triggered here, so bytes left unread
        // raise the event again.
        ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r <= 0) {
          ++result.errors;
          ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.in.append(buf, static_cast<size_t>(r));
        long len = AnswerLength(c.in);
        if (len < 0) {
          ++result.errors;
        } else if (len > 0) {
          // Only the first 12 bytes are checked against "HTTP/1.1 200". A wrong status still
          // counts as done and adds its latency.
          if (c.in.compare(0, 12, "HTTP/1.1 200") != 0) ++result.errors;
          latencies.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - c.started).count());
          ++done;
          startRequest(c);
        }
      }
    }
  }
  // The elapsed time is measured after the loop, so the rate uses real time, which can pass the
  // deadline by up to one epoll wait.
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (auto& c : conns) {
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(ep);
  result.requests = static_cast<long>(done);
  result.requestsPerSecond = static_cast<double>(done) / seconds;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    result.p50Ms = latencies[latencies.size() / 2];
    // With 200 latencies, p50 is index 100 and p99 is index 198 of the sorted list.
    result.p99Ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  return result;
}

}  // namespace bench
