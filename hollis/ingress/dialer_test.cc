/*
 * Tests the dialer made by NewDialer against real loopback listeners, a fake TLS client that
 * records each handshake, and a manual timer that moves only when a test advances it, so deadlines
 * fire exactly when a test chooses. The usual order is to start Dial with eagerlyEvaluate, accept
 * or read the CONNECT head on the listener while the loop runs, answer if needed, then wait for
 * the DialResult. ExpectError holds every failure to one shape: the message, the transport error
 * id, a cause naming the last dialled address, no stream, and no trace of the proxy's credentials.
 */
#include "hollis/ingress/dialer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/timer.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "common/util/hex.h"
#include "hollis/ingress/transport_error.h"

namespace hollis::ingress {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records each handshake and hands the stream back as it came, or fails when told to.
class FakeTlsClient final : public TlsClient {
 public:
  // The host and port one Connect call was given; compared whole, so the expected host must match
  // exactly, brackets included.
  struct Handshake {
    std::string host;
    uint16_t port = 0;
    bool operator==(const Handshake&) const = default;
  };

  // Records the call before anything else, so hanging and failing handshakes are still counted.
  kj::Promise<kj::Own<kj::AsyncIoStream>> Connect(kj::Own<kj::AsyncIoStream> stream,
                                                  const std::string& host, uint16_t port) override {
    handshakes.push_back({host, port});
    // Attaching the stream to a promise that never resolves keeps the socket open until the dial
    // is dropped or times out.
    if (hang) return kj::Promise<kj::Own<kj::AsyncIoStream>>(kj::NEVER_DONE).attach(kj::mv(stream));
    // A non-empty failure becomes a FAILED exception whose text the dialer is expected to quote
    // after "failed: ".
    if (!failure.empty()) {
      return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                           kj::heapString(failure.data(), failure.size()));
    }
    // Hands back the plain stream, so bytes written by the test's server reach the caller
    // unchanged.
    return kj::mv(stream);
  }

  std::vector<Handshake> handshakes;
  std::string failure;
  bool hang = false;
};

// One accepted connection and the request head read off it.
struct Accepted {
  kj::Own<kj::AsyncIoStream> stream;
  std::string head;
};

// Reads up to 1024 bytes at a time and recurses until the blank line that ends a head, or end of
// stream. Any bytes in the same read past the blank line land in `head` too. The buffer is
// attached so it outlives the read; `stream` and `head` are held by reference, so both must live
// until the promise is done.
kj::Promise<void> ReadHeadInto(kj::AsyncIoStream& stream, std::string& head) {
  auto buffer = kj::heapArray<char>(1024);
  char* bytes = buffer.begin();
  return stream.tryRead(bytes, 1, buffer.size())
      .then([&stream, &head, bytes](size_t n) -> kj::Promise<void> {
        head.append(bytes, n);
        if (n == 0 || head.find("\r\n\r\n") != std::string::npos) return kj::READY_NOW;
        return ReadHeadInto(stream, head);
      })
      .attach(kj::mv(buffer));
}

// The Accepted is heap-allocated so `head` keeps one address while ReadHeadInto appends to it,
// then moved out by value.
kj::Promise<Accepted> AcceptHead(kj::ConnectionReceiver& listener) {
  return listener.accept().then([](kj::Own<kj::AsyncIoStream> stream) {
    auto accepted = kj::heap<Accepted>(Accepted{kj::mv(stream), ""});
    Accepted& a = *accepted;
    return ReadHeadInto(*a.stream, a.head).then([accepted = kj::mv(accepted)]() mutable {
      return kj::mv(*accepted);
    });
  });
}

// Bytes that never come fail the test instead of hanging it.
std::string ReadSome(kj::AsyncIoStream& stream, size_t bytes, kj::AsyncIoContext& io) {
  // The minimum read equals `bytes`, so this waits for all of them; the timeout uses the real
  // provider timer, not the fake one, and its exception fails the test. A stream that ends early
  // leaves the text shorter.
  std::string text(bytes, '\0');
  size_t n = io.provider->getTimer()
                 .timeoutAfter(5 * kj::SECONDS, stream.tryRead(text.data(), bytes, bytes))
                 .wait(io.waitScope);
  text.resize(n);
  return text;
}

// `value` starts at -1, which matches none of the expected option values.
int SocketOption(int fd, int level, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  getsockopt(fd, level, option, &value, &length);
  return value;
}

// ExpectError searches every error message for kPassword and for its encoded form.
constexpr char kPlatform[] = "platform.example";
constexpr char kUser[] = "agent";
constexpr char kPassword[] = "s3cret!";

class DialerTest : public ::testing::Test {
 protected:
  struct Listener {
    kj::Own<kj::ConnectionReceiver> receiver;
    uint16_t port = 0;
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  };

  // Port 0 lets the system choose a free port; getPort reads back the one chosen.
  Listener Listen(const char* host = "127.0.0.1") {
    auto receiver = network_.parseAddress(host, 0).wait(ws_)->listen();
    uint16_t port = static_cast<uint16_t>(receiver->getPort());
    return Listener{kj::mv(receiver), port};
  }

  // Every dialer shares the fake clock and the 2 s timeout, which is why timeout messages say "2
  // s".
  std::unique_ptr<Dialer> DialerVia(std::optional<ProxyInfo> proxy) {
    return NewDialer(network_, timer_, tls_, std::move(proxy), kTimeout);
  }

  static ProxyInfo Proxy(const std::string& url, std::optional<std::string> user = std::nullopt,
                         std::optional<std::string> password = std::nullopt) {
    return ProxyInfo{url, std::move(user), std::move(password)};
  }

  // Credentials are set so ExpectError can check that they never leak into the error.
  static ProxyInfo ProxyWithCredentials(const Listener& proxy) {
    return Proxy("http://" + proxy.address(), kUser, kPassword);
  }

  // TLS to kPlatform on 443 with no connectTo, so only a proxy can reach it here.
  static DialTarget Platform() { return DialTarget{kPlatform, 443, true, ""}; }

  // The error's text and its blame, which must never show the proxy's password.
  static void ExpectError(const DialResult& r, const std::string& text,
                          const std::string& address) {
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), text);
    EXPECT_TRUE(r.error->Is(kTransportErrorId));
    ASSERT_NE(r.error->cause(), nullptr);
    // The cause carries the blame, so callers can tell which hop failed.
    EXPECT_EQ(r.error->cause()->message(), "last dialled address " + address);
    EXPECT_EQ(r.address, address);
    EXPECT_FALSE(r.stream);
    // The form a Basic Proxy-Authorization header carries, which must not leak either.
    const std::string encoded = common::util::Base64Encode(std::string(kUser) + ":" + kPassword);
    EXPECT_THAT(r.error->message(), ::testing::Not(HasSubstr(kPassword)));
    EXPECT_THAT(r.error->message(), ::testing::Not(HasSubstr(encoded)));
  }

  static constexpr kj::Duration kTimeout = 2 * kj::SECONDS;

  // Held by pointer: their destructors may throw, a test fixture's may not.
  std::unique_ptr<kj::AsyncIoContext> io_ =
      std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo());
  // Everything below borrows from io_, so it must be declared after it.
  kj::WaitScope& ws_ = io_->waitScope;
  kj::Network& network_ = io_->provider->getNetwork();
  // Starts at the origin and moves only through advanceTo, independent of real time.
  std::unique_ptr<kj::TimerImpl> clock_ =
      std::make_unique<kj::TimerImpl>(kj::origin<kj::TimePoint>());
  kj::TimerImpl& timer_ = *clock_;
  // Shared by every case in a test, so looping tests clear its handshakes first.
  FakeTlsClient tls_;
};

TEST_F(DialerTest, DirectDialReachesTheListenerWithKeepAliveProbes) {
  struct Case {
    std::string host;
    bool tls;
    std::vector<FakeTlsClient::Handshake> handshakes;
  };
  // A name is looked up: of its addresses, the one that answered is named.
  for (const Case& c : {Case{"127.0.0.1", false, {}}, Case{"127.0.0.1", true, {{"127.0.0.1", 0}}},
                        Case{"localhost", false, {}}}) {
    SCOPED_TRACE(c.host);
    Listener server = Listen();
    tls_.handshakes.clear();
    auto dialer = DialerVia(std::nullopt);
    // Eager evaluation lets the dial's steps run while the test waits on accept.
    auto dial = dialer->Dial(DialTarget{c.host, server.port, c.tls, ""}).eagerlyEvaluate(nullptr);
    auto accepted = server.receiver->accept().wait(ws_);
    DialResult r = dial.wait(ws_);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.address, server.address());
    std::vector<FakeTlsClient::Handshake> expected = c.handshakes;
    // The listener's port is known only now, so the expected handshake's port is filled in here.
    for (auto& h : expected) h.port = server.port;
    EXPECT_EQ(tls_.handshakes, expected);

    // The server speaks first, proving the returned stream is the accepted socket.
    accepted->write("hi", 2).wait(ws_);
    EXPECT_EQ(ReadSome(*r.stream, 2, *io_), "hi");
    // The fake TLS returns the raw stream, so its descriptor is the TCP socket whose options the
    // dialer set.
    KJ_IF_MAYBE (fd, r.stream->getFd()) {
      EXPECT_EQ(SocketOption(*fd, SOL_SOCKET, SO_KEEPALIVE), 1);
      EXPECT_EQ(SocketOption(*fd, IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveSeconds);
      EXPECT_EQ(SocketOption(*fd, IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveSeconds);
      EXPECT_EQ(SocketOption(*fd, IPPROTO_TCP, TCP_NODELAY), 1);
    } else {
      ADD_FAILURE() << "the dialled stream has no descriptor";
    }
  }
}

TEST_F(DialerTest, DialOfAnIpv6AddressNamesItInBrackets) {
  Listener server;
  try {
    // Throws where the system has no IPv6 loopback, which skips the test.
    server = Listen("[::1]");
  } catch (const kj::Exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto dialer = DialerVia(std::nullopt);
  auto dial = dialer->Dial(DialTarget{"[::1]", server.port, true, ""}).eagerlyEvaluate(nullptr);
  auto accepted = server.receiver->accept().wait(ws_);
  DialResult r = dial.wait(ws_);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.address, "[::1]:" + std::to_string(server.port));
  // The TLS host keeps its brackets.
  EXPECT_EQ(tls_.handshakes, (std::vector<FakeTlsClient::Handshake>{{"[::1]", server.port}}));
}

TEST_F(DialerTest, DialOfAnIpv6AddressWithoutBracketsGetsThem) {
  auto dialer = DialerVia(std::nullopt);
  // Only the reported address matters: the dial fails, but the address gains brackets.
  DialResult r = dialer->Dial(DialTarget{"::1", 1, true, ""}).wait(ws_);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.address, "[::1]:1");
}

TEST_F(DialerTest, DialOfAHostThatDoesNotResolveNamesIt) {
  // Refused by the address parser itself: no name server is asked.
  auto dialer = DialerVia(std::nullopt);
  // The unclosed bracket is reported as given, with ":443" appended.
  DialResult r = dialer->Dial(DialTarget{"[::1", 443, true, ""}).wait(ws_);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->message(), StartsWith("cannot resolve [::1:443: "));
  EXPECT_EQ(r.address, "[::1:443");
  EXPECT_TRUE(tls_.handshakes.empty());
}

TEST_F(DialerTest, DialToConnectToGoesThereDirectlyAndChecksTheHostsName) {
  Listener server = Listen();
  // A proxy nobody listens on: the seam skips it.
  auto dialer = DialerVia(Proxy("http://127.0.0.1:1", kUser, kPassword));
  auto dial =
      dialer->Dial(DialTarget{kPlatform, 443, true, server.address()}).eagerlyEvaluate(nullptr);
  auto accepted = server.receiver->accept().wait(ws_);
  DialResult r = dial.wait(ws_);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.address, server.address());
  // The handshake names the target host and port, not the address actually dialled.
  EXPECT_EQ(tls_.handshakes, (std::vector<FakeTlsClient::Handshake>{{kPlatform, 443}}));
}

TEST_F(DialerTest, DialThroughAProxySendsConnectAndKeepsBytesAfterItsAnswer) {
  struct Case {
    const char* name;
    std::string scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string authorization;  // the header line, empty for none
  };
  const Case cases[] = {
      {"no credentials", "http", std::nullopt, std::nullopt, ""},
      {"user and password", "http", "user", "pass", "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"},
      {"user without password", "http", "user", std::nullopt,
       "Proxy-Authorization: Basic dXNlcjo=\r\n"},
      {"TLS to the proxy", "https", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener proxy = Listen();
    tls_.handshakes.clear();
    auto dialer = DialerVia(Proxy(c.scheme + "://" + proxy.address(), c.user, c.password));
    auto dial = dialer->Dial(Platform()).eagerlyEvaluate(nullptr);
    // Blocks until the dialer has sent a full CONNECT head.
    Accepted at = AcceptHead(*proxy.receiver).wait(ws_);
    // Target and Host are both host:port, then the Basic header when the case expects one, then
    // the blank line.
    EXPECT_EQ(at.head, "CONNECT platform.example:443 HTTP/1.1\r\nHost: platform.example:443\r\n" +
                           c.authorization + "\r\n");
    // The far end's first bytes come in the same segment as the answer, the rest later.
    const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\nserver ";
    at.stream->write(answer.data(), answer.size()).wait(ws_);
    DialResult r = dial.wait(ws_);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.address, proxy.address());
    std::vector<FakeTlsClient::Handshake> expected{{kPlatform, 443}};
    // An https proxy adds a first handshake to the proxy itself, named by its IP and port.
    if (c.scheme == "https") expected.insert(expected.begin(), {"127.0.0.1", proxy.port});
    EXPECT_EQ(tls_.handshakes, expected);
    at.stream->write("first", 5).wait(ws_);
    // Twelve bytes spanning both writes show that the bytes after the answer's blank line were
    // kept.
    EXPECT_EQ(ReadSome(*r.stream, 12, *io_), "server first");
    // And the tunnel carries both ways.
    r.stream->write("ping", 4).wait(ws_);
    EXPECT_EQ(ReadSome(*at.stream, 4, *io_), "ping");
  }
}

// Each case has the proxy answer or hang up differently; the error must say what the proxy did,
// with credentials set so ExpectError can check they do not leak.
TEST_F(DialerTest, DialThroughAProxyThatRefusesNamesWhatItDid) {
  struct Case {
    const char* name;
    std::string answer;
    bool close;
    std::string error;  // after "proxy <address> "
  };
  const Case cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       false, "answered CONNECT with 407 Proxy Authentication Required"},
      {"no reason", "HTTP/1.0 502\r\n\r\n", false, "answered CONNECT with 502"},
      {"closed", "", true, "closed the connection before answering CONNECT"},
      {"closed mid-head", "HTTP/1.1 200 OK\r\n", true,
       "closed the connection before answering CONNECT"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false,
       "answered CONNECT with a malformed status line"},
      {"oversize head", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n", false,
       "answered CONNECT with a head longer than 16384 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener proxy = Listen();
    auto dialer = DialerVia(ProxyWithCredentials(proxy));
    auto dial = dialer->Dial(Platform()).eagerlyEvaluate(nullptr);
    Accepted at = AcceptHead(*proxy.receiver).wait(ws_);
    if (!c.answer.empty()) at.stream->write(c.answer.data(), c.answer.size()).wait(ws_);
    // Dropping the accepted stream closes the proxy's side of the connection.
    if (c.close) at.stream = nullptr;
    DialResult r = dial.wait(ws_);
    ExpectError(r, "proxy " + proxy.address() + " " + c.error, proxy.address());
    // A refused tunnel never reaches TLS.
    EXPECT_TRUE(tls_.handshakes.empty());
  }
}

TEST_F(DialerTest, DialThroughASilentProxyTimesOut) {
  Listener proxy = Listen();
  auto dialer = DialerVia(ProxyWithCredentials(proxy));
  auto dial = dialer->Dial(Platform()).eagerlyEvaluate(nullptr);
  Accepted at = AcceptHead(*proxy.receiver).wait(ws_);
  // The proxy has read CONNECT but never answers; moving the fake clock by kTimeout fires the
  // dial's deadline.
  timer_.advanceTo(timer_.now() + kTimeout);
  DialResult r = dial.wait(ws_);
  ExpectError(r, "connection to " + proxy.address() + " timed out after 2 s", proxy.address());
}

TEST_F(DialerTest, DialWhoseHandshakeNeverEndsTimesOut) {
  Listener server = Listen();
  tls_.hang = true;
  auto dialer = DialerVia(std::nullopt);
  auto dial =
      dialer->Dial(DialTarget{kPlatform, 443, true, server.address()}).eagerlyEvaluate(nullptr);
  auto accepted = server.receiver->accept().wait(ws_);
  // Runs the loop until the handshake has begun, so the deadline lands during TLS rather than
  // during connect.
  ws_.poll();
  ASSERT_EQ(tls_.handshakes.size(), 1u);
  timer_.advanceTo(timer_.now() + kTimeout);
  ExpectError(dial.wait(ws_), "connection to " + server.address() + " timed out after 2 s",
              server.address());
}

TEST_F(DialerTest, DialRefusedNamesTheAddress) {
  // The temporary Listener is destroyed at the end of this statement, freeing the port.
  uint16_t port = Listen().port;  // closed again: nothing listens there now
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto direct = DialerVia(std::nullopt)->Dial(DialTarget{"127.0.0.1", port, true, ""}).wait(ws_);
  ASSERT_TRUE(direct.error);
  EXPECT_THAT(direct.error->message(), StartsWith("cannot connect to " + address + ": "));
  EXPECT_EQ(direct.address, address);

  auto dialer = DialerVia(Proxy("http://" + address, kUser, kPassword));
  auto proxied = dialer->Dial(Platform()).wait(ws_);
  ASSERT_TRUE(proxied.error);
  // A proxy that refuses the connection gives the same error as a direct dial to that address.
  ExpectError(proxied, direct.error->message(), address);
}

// Each case is refused before or without a connection; the expected address is what the error
// blames, empty for a host refused before anything is dialled.
TEST_F(DialerTest, DialWithAProxyOrHostItCannotUseFails) {
  struct Case {
    const char* name;
    ProxyInfo proxy;
    std::string host;
    std::string error;
    std::string address;
  };
  const Case cases[] = {
      {"socks", Proxy("socks5://127.0.0.1:1080", kUser, kPassword), kPlatform,
       "proxy scheme \"socks5\" is not supported (only http and https)", "127.0.0.1:1080"},
      {"no port", Proxy("http://proxy.example"), kPlatform, "proxy URL names no port",
       "proxy.example"},
      {"line break in password", Proxy("http://127.0.0.1:3128", kUser, "s3cret!\r\nX: y"),
       kPlatform, "proxy credentials hold CR, LF or NUL", "127.0.0.1:3128"},
      {"NUL in user", Proxy("http://127.0.0.1:3128", std::string("ag\0ent", 6), kPassword),
       kPlatform, "proxy credentials hold CR, LF or NUL", "127.0.0.1:3128"},
      {"line break in host", Proxy("http://127.0.0.1:3128", kUser, kPassword),
       "platform.example\r\nX: y", "the host to dial holds a control character or blank", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialer = DialerVia(c.proxy);
    ExpectError(dialer->Dial(DialTarget{c.host, 443, true, ""}).wait(ws_), c.error, c.address);
  }
}

// The first half fails TLS to an https proxy, the second TLS to the target; each message names its
// hop, while the blame stays on the dialled address.
TEST_F(DialerTest, DialWhoseHandshakeFailsSaysWhichOne) {
  Listener proxy = Listen();
  tls_.failure = "certificate verify failed";
  auto dialer = DialerVia(Proxy("https://" + proxy.address(), kUser, kPassword));
  auto dial = dialer->Dial(Platform()).eagerlyEvaluate(nullptr);
  auto accepted = proxy.receiver->accept().wait(ws_);
  ExpectError(dial.wait(ws_),
              "TLS to proxy " + proxy.address() + " failed: certificate verify failed",
              proxy.address());

  Listener server = Listen();
  auto directDialer = DialerVia(std::nullopt);
  auto direct = directDialer->Dial(DialTarget{kPlatform, 443, true, server.address()})
                    .eagerlyEvaluate(nullptr);
  auto reached = server.receiver->accept().wait(ws_);
  ExpectError(direct.wait(ws_), "TLS to platform.example:443 failed: certificate verify failed",
              server.address());
}

TEST_F(DialerTest, DialDroppedMidwayClosesItsConnection) {
  Listener proxy = Listen();
  auto dialer = DialerVia(ProxyWithCredentials(proxy));
  Accepted at;
  {
    // The dial is destroyed at the end of this block, after the proxy has read CONNECT.
    auto dial = dialer->Dial(Platform()).eagerlyEvaluate(nullptr);
    at = AcceptHead(*proxy.receiver).wait(ws_);
  }
  char byte;
  // A read of zero bytes is end of stream: dropping the dial closed its socket.
  EXPECT_EQ(at.stream->tryRead(&byte, 1, 1).wait(ws_), 0u);
  // Nor does its deadline fire later.
  timer_.advanceTo(timer_.now() + kTimeout);
  // Passes only if polling after the deadline raises nothing.
  ws_.poll();
}

}  // namespace
}  // namespace hollis::ingress
