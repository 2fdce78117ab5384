/*
 * Tests for ConnectDialer. Each test runs a one-shot fake HTTP proxy on a loopback port, dials a
 * target through it, and then checks both the tunnelled connection and the CONNECT request head
 * the proxy received. The FakeProxy constructor binds, listens and starts a serving thread. Its
 * request() joins that thread, so a test must release its connection (conn->reset()) before
 * reading the request; otherwise the join waits for a client close that never comes. Url builds
 * the ProxyUrl, and DialVia builds a dialer over ExplicitProxy with an exchange timeout and dials
 * "tcp".
 */
#include "pingwell/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace pingwell {
namespace {

// A proxy on a loopback port that takes one connection, keeps its request head and answers
// `reply` (or nothing, holding the connection until the client closes it).
class FakeProxy {
 public:
  // sin_port stays zero from a{}, so the kernel picks a free port and getsockname reads it back.
  // The thread starts last, after every field serve() uses is set.
  explicit FakeProxy(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The join returns only once serve() has seen the client close. This works because each test
  // declares the proxy before its connection, so the connection is destroyed first.
  ~FakeProxy() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // After the join, serve() has finished writing request_, so the returned text is complete.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // Reads until the blank line "\r\n\r\n" ending the head shows up, or until the peer closes or
  // errors. Then it sends the canned reply, if there is one, and drains until the client closes.
  // With an empty reply, this drain keeps the connection open and silent, which is what the
  // deadline test needs.
  void serve() {
    int c = accept(fd_, nullptr, nullptr);
    char buf[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    // MSG_NOSIGNAL turns a send to a client that is already gone into an error return instead of a
    // SIGPIPE for the whole test process.
    if (!reply_.empty()) send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    while (recv(c, buf, sizeof buf, 0) > 0) {
    }
    close(c);
  }

  std::string reply_;
  int fd_ = -1;
  unsigned port_ = 0;
  std::string request_;
  std::thread thread_;
};

// With user set, the username is always "user" and the password is whatever is given. So Url(hp,
// true) has an empty password, and Url(hp) carries no credentials at all.
ProxyUrl Url(const std::string& hostPort, bool user = false, std::string password = "") {
  ProxyUrl p;
  p.scheme = "http";
  p.hostPort = hostPort;
  p.hasUser = user;
  p.username = user ? "user" : "";
  p.password = std::move(password);
  return p;
}

// The exchange timeout defaults to 10 s. An error from New is returned before any dial happens.
common::Result<std::unique_ptr<TcpConn>> DialVia(
    const ProxyUrl& url, const std::string& target,
    std::chrono::milliseconds exchange = std::chrono::seconds(10)) {
  auto d = ConnectDialer::New(url, std::make_unique<ExplicitProxy>(), exchange);
  if (!d) return d.error();
  return (*d)->Dial("tcp", target);
}

// "HELLO" arrives in the same send as the answer head, so the dialer must hand back the bytes it
// read past the head. The request must start with the CONNECT line, repeat the target in Host, and
// carry Basic credentials for "user" and "pass".
TEST(ConnectDialer, TunnelKeepsBytesAfterTheAnswerHead) {
  FakeProxy proxy("HTTP/1.1 200 Connection established\r\n\r\nHELLO");
  auto conn = DialVia(Url(proxy.hostPort(), true, "pass"), "target.example:443");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  char buf[16];
  auto n = (*conn)->Read(buf, sizeof buf, Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "HELLO");
  // Closing the client ends serve()'s drain loop, so request() below can join.
  conn->reset();
  const std::string& req = proxy.request();
  EXPECT_EQ(req.rfind("CONNECT target.example:443 HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nHost: target.example:443\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos) << req;
}

TEST(ConnectDialer, UserWithoutPasswordEncodesTheColon) {
  FakeProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
  auto conn = DialVia(Url(proxy.hostPort(), true), "http://target.example:443");
  ASSERT_TRUE(conn.ok());
  conn->reset();
  const std::string& req = proxy.request();
  EXPECT_EQ(req.rfind("CONNECT target.example:443 HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Proxy-Authorization: Basic dXNlcjo=\r\n"), std::string::npos) << req;
}

// Targets are parsed as URLs: a scheme in any letter case is removed, a host that merely starts
// with "http" is kept whole, and a bracketed IPv6 host keeps its brackets. Each case needs its own
// FakeProxy, since one serves a single connection.
TEST(ConnectDialer, TargetsAreReadAsUrls) {
  struct Case {
    std::string target;
    std::string connect;
  };
  const Case cases[] = {
      {"httpbin.example:443", "httpbin.example:443"},  // a host that begins with "http"
      {"https://target.example:443", "target.example:443"},
      {"HTTP://target.example:443", "target.example:443"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    FakeProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
    auto conn = DialVia(Url(proxy.hostPort()), c.target);
    ASSERT_TRUE(conn.ok()) << c.target << ": " << conn.error().message();
    conn->reset();
    EXPECT_EQ(proxy.request().rfind(
                  "CONNECT " + c.connect + " HTTP/1.1\r\nHost: " + c.connect + "\r\n", 0),
              0u)
        << proxy.request();
  }
}

// The answer head ends in bare "\n\n" rather than CRLF, and the dialer must still find where it
// ends.
TEST(ConnectDialer, AnswerHeadWithBareLineFeeds) {
  FakeProxy proxy("HTTP/1.1 200 Connection established\nVia: x\n\nHELLO");
  auto conn = DialVia(Url(proxy.hostPort()), "target.example:443");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  char buf[16];
  auto n = (*conn)->Read(buf, sizeof buf, Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "HELLO");
}

// A 407 answer becomes an error naming both code and reason. Url here has no user, so no
// Proxy-Authorization header may be sent.
TEST(ConnectDialer, RefusalNamesTheStatus) {
  FakeProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  auto conn = DialVia(Url(proxy.hostPort()), "target.example:443");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(),
            "connectproxy: non-OK status: 407 Proxy Authentication Required");
  EXPECT_EQ(proxy.request().find("Proxy-Authorization"), std::string::npos);
}

// The proxy reads the head and then answers nothing, so only the 100 ms exchange limit can end the
// dial. The error must say "i/o timeout".
TEST(ConnectDialer, SilentProxyMeetsTheExchangeDeadline) {
  FakeProxy proxy("");
  auto conn = DialVia(Url(proxy.hostPort()), "target.example:443", std::chrono::milliseconds(100));
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message().find("i/o timeout"), std::string::npos)
      << conn.error().message();
}

// New rejects the scheme without dialing and marks the error with kErrorUnsupportedScheme. The
// loop shows that "https" and any letter case of "http" are accepted.
TEST(ConnectDialer, UnsupportedScheme) {
  ProxyUrl p = Url("127.0.0.1:1");
  p.scheme = "socks5";
  auto d = ConnectDialer::New(p, std::make_unique<ExplicitProxy>());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "Error: unsupported scheme socks5");
  EXPECT_TRUE(d.error().Is(kErrorUnsupportedScheme));
  for (const char* scheme : {"https", "HTTP", "Https"}) {
    p.scheme = scheme;
    EXPECT_TRUE(ConnectDialer::New(p, std::make_unique<ExplicitProxy>()).ok()) << scheme;
  }
}

// The target "t:1" is never reached. The error must come from the TCP dial to the proxy and name
// its address.
TEST(ConnectDialer, ProxyUnreachable) {
  // A port nobody listens on: bind one, close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Once closed, the learned port most likely has no listener, so the connect is refused.
  close(fd);
  auto conn = DialVia(Url("127.0.0.1:" + std::to_string(ntohs(a.sin_port))), "t:1");
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message().find("dial tcp 127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace pingwell
