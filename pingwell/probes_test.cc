#include "pingwell/probes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace pingwell {
namespace {

// Takes one connection, reads what comes and answers `reply` (nothing: closes at once).
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      char buf[64];
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n > 0) received_.assign(buf, static_cast<std::size_t>(n));
      if (!reply_.empty()) send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  const std::string& address() const { return address_; }
  std::string received() {
    thread_.join();
    return received_;
  }

 private:
  std::string reply_;
  int fd_ = -1;
  std::string address_;
  std::string received_;
  std::thread thread_;
};

TEST(NetProbes, OneByteAnswersThePing) {
  OneShotServer server("x");
  auto probes = NewNetProbes("/nonexistent", std::nullopt, [](const std::string&) {});
  auto conn = probes->SocketConnect(server.address());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_TRUE(probes->OrvPing(**conn).ok());
  EXPECT_EQ(server.received(), "ORVANE.PING");
}

TEST(NetProbes, NoAnswerFailsThePing) {
  OneShotServer server("");
  auto probes = NewNetProbes("/nonexistent", std::nullopt, [](const std::string&) {});
  auto conn = probes->SocketConnect(server.address());
  ASSERT_TRUE(conn.ok());
  EXPECT_FALSE(probes->OrvPing(**conn).ok());
}

TEST(NetProbes, TlsWithoutCertificatesFailsAndAgentPingIsThirtyThreeBytes) {
  auto probes = NewNetProbes("/nonexistent", std::nullopt, [](const std::string&) {});
  EXPECT_FALSE(probes->TlsConnect("127.0.0.1:1").ok());
  ASSERT_EQ(kAgentPing.size(), 33u);
  EXPECT_EQ(static_cast<unsigned char>(kAgentPing[12]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(kAgentPing[32]), 0x00);
  EXPECT_EQ(static_cast<unsigned char>(kAgentPing[28]), 0x04);
}

TEST(NetProbes, EmptyAddressFails) {
  auto probes = NewNetProbes("/nonexistent", std::nullopt, [](const std::string&) {});
  EXPECT_FALSE(probes->SocketConnect("").ok());
}

TEST(AddressDeadline, EachAddressGetsAnEvenShareOfAtLeastTwoSeconds) {
  using std::chrono::seconds;
  const Deadline now{};
  EXPECT_EQ(AddressDeadline(now, now + seconds(10), 1), now + seconds(10));
  EXPECT_EQ(AddressDeadline(now, now + seconds(10), 2), now + seconds(5));
  EXPECT_EQ(AddressDeadline(now, now + seconds(10), 10), now + seconds(2));
  EXPECT_EQ(AddressDeadline(now, now + seconds(1), 3), now + seconds(1));
}

}  // namespace
}  // namespace pingwell
