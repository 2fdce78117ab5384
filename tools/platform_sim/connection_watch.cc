/*
 * Watches a duplicate of an accepted connection's descriptor. HelloSeen peeks without consuming
 * until one whole TLS record is buffered, logs any ClientHello in it, and then resolves so the
 * handshake can start. After that, a close watch polls for the peer's half-close each time the
 * socket becomes readable. Because the watch only peeks, the server's own reads still see every
 * byte.
 */
#include "tools/platform_sim/connection_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform_sim {
namespace {

// A record holds at most 16 KiB of payload; a ClientHello fits in one.
constexpr size_t kMaxRecord = 5 + 16384;
constexpr auto kHelloDeadline = 30 * kj::SECONDS;

}  // namespace

kj::Own<ConnectionWatch> ConnectionWatch::Start(kj::AsyncIoStream& connection,
                                                kj::UnixEventPort& port, kj::Timer& timer,
                                                ConnectionLog& log) {
  KJ_IF_MAYBE (fd, connection.getFd()) {
    // Creates an independent descriptor for the same socket, owned and closed by the watch; if the
    // duplicate fails, no watch is made.
    const int copy = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) return kj::heap<ConnectionWatch>(copy, port, timer, log);
  }
  return {};
}

ConnectionWatch::ConnectionWatch(int fd, kj::UnixEventPort& port, kj::Timer& timer,
                                 ConnectionLog& log)
    : fd_(fd),
      timer_(timer),
      log_(log),
      id_(log.Open()),
      observer_(port, fd, kj::UnixEventPort::FdObserver::OBSERVE_READ) {}

ConnectionWatch::~ConnectionWatch() noexcept(false) {
  closeWatch_ = nullptr;
  // The server may see the client's close first and end the connection before the watch runs.
  if (!closeSeen_) noteClientClose();
}

kj::Promise<void> ConnectionWatch::HelloSeen() {
  // Whichever finishes first wins. After 30 seconds the peek is cancelled and the handshake goes
  // ahead with no hello recorded.
  auto tooLate = timer_.afterDelay(kHelloDeadline);
  return peekHello().exclusiveJoin(kj::mv(tooLate)).then([this]() {
    closeWatch_ = watchClose().eagerlyEvaluate(nullptr);
  });
}

kj::Promise<void> ConnectionWatch::peekHello() {
  char buf[kMaxRecord];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    return kj::READY_NOW;
  }
  if (n > 0) {
    const std::string_view got(buf, static_cast<size_t>(n));
    auto size = FirstRecordSize(got);
    // Five bytes settle the header: a non-handshake header, or a record larger than the buffer,
    // ends the peek without a hello.
    if (got.size() >= 5 && (!size || *size > sizeof buf)) return kj::READY_NOW;
    if (size && got.size() >= *size) {
      if (auto hello = ReadClientHello(got.substr(0, *size))) log_.SetHello(id_, *hello);
      return kj::READY_NOW;
    }
  }
  return observer_.whenBecomesReadable().then([this]() { return peekHello(); });
}

bool ConnectionWatch::noteClientClose() {
  pollfd p{fd_, POLLRDHUP, 0};
  // A zero timeout only reports and never waits. POLLRDHUP shows the peer's FIN even while unread
  // data remains.
  closeSeen_ = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  if (closeSeen_) log_.ClientClosed(id_);
  return closeSeen_;
}

kj::Promise<void> ConnectionWatch::watchClose() {
  if (noteClientClose()) return kj::READY_NOW;
  return observer_.whenBecomesReadable().then([this]() { return watchClose(); });
}

}  // namespace platform_sim
