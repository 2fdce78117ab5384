#include "hollis/ingress/curl_multi_loop.h"

#include <kj/debug.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log/logger.h"

namespace hollis::ingress {

// One curl socket: the fd observer and what curl waits for. A readiness edge only records the
// socket as ready and schedules a drive; the drive talks to curl.
struct CurlMultiLoop::Watch {
  int fd = -1;
  int what = 0;
  kj::Own<kj::UnixEventPort::FdObserver> observer;
  kj::Maybe<kj::Promise<void>> readable;
  kj::Maybe<kj::Promise<void>> writable;
};

namespace {

// curl's own readiness bits for `what`, checked without waiting. kj's observers are edge
// triggered and curl does not always read a socket dry, so the level is checked after each action.
int ReadyNow(int fd, int what) {
  pollfd p{fd, 0, 0};
  if (what & CURL_POLL_IN) p.events |= POLLIN;
  if (what & CURL_POLL_OUT) p.events |= POLLOUT;
  if (p.events == 0 || ::poll(&p, 1, 0) <= 0) return 0;
  int ev = 0;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) ev |= CURL_CSELECT_IN;
  if (p.revents & POLLOUT) ev |= CURL_CSELECT_OUT;
  if (p.revents & POLLERR) ev |= CURL_CSELECT_ERR;
  return ev;
}

constexpr int kMaxActionsPerSocket = 8;

}  // namespace

CurlMultiLoop::CurlMultiLoop(kj::UnixEventPort& port, kj::Timer& timer, Limits limits)
    : port_(port), timer_(timer), multi_(curl_multi_init()), drives_(driveErrors_) {
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMultiLoop::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMultiLoop::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, limits.maxHostConnections);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, limits.maxIdleConnections);
}

CurlMultiLoop::~CurlMultiLoop() noexcept(false) {
  for (auto& [easy, done] : running_) curl_multi_remove_handle(multi_, easy);
  running_.clear();
  // Closing the multi handle closes its cached connections through CloseSocket.
  curl_multi_cleanup(multi_);
  watches_.clear();
}

void CurlMultiLoop::Add(CURL* easy, std::function<void(CURLcode)> done) {
  running_[easy] = std::move(done);
  curl_multi_add_handle(multi_, easy);
}

void CurlMultiLoop::Remove(CURL* easy) {
  if (running_.erase(easy) != 0) curl_multi_remove_handle(multi_, easy);
}

void CurlMultiLoop::Wake() {
  // An unpaused transfer may have data already waiting on its socket, whose edge came while it
  // was paused.
  checkAll_ = true;
  schedule();
}

void CurlMultiLoop::LogErrors::taskFailed(kj::Exception&& e) {
  common::log::Log(std::string("curl loop: ") + e.getDescription().cStr());
}

curl_socket_t CurlMultiLoop::OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int CurlMultiLoop::CloseSocket(void* self, curl_socket_t fd) {
  static_cast<CurlMultiLoop*>(self)->dropWatch(fd);
  return ::close(fd);
}

int CurlMultiLoop::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* loop = static_cast<CurlMultiLoop*>(self);
  if (what == CURL_POLL_REMOVE) {
    loop->dropWatch(fd);
  } else {
    loop->setWatch(fd, what);
  }
  return 0;
}

int CurlMultiLoop::onTimer(CURLM*, long timeoutMs, void* self) {
  auto* loop = static_cast<CurlMultiLoop*>(self);
  loop->timerWait_ = nullptr;
  if (timeoutMs < 0) return 0;
  if (timeoutMs == 0) {
    loop->timerDue_ = true;
    loop->schedule();
    return 0;
  }
  loop->timerWait_ = loop->timer_.afterDelay(timeoutMs * kj::MILLISECONDS)
                         .then([loop]() {
                           loop->timerDue_ = true;
                           loop->schedule();
                         })
                         .eagerlyEvaluate(nullptr);
  return 0;
}

void CurlMultiLoop::setWatch(int fd, int what) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) {
    auto w = kj::heap<Watch>();
    w->fd = fd;
    w->observer = kj::heap<kj::UnixEventPort::FdObserver>(
        port_, fd,
        kj::UnixEventPort::FdObserver::OBSERVE_READ | kj::UnixEventPort::FdObserver::OBSERVE_WRITE);
    it = watches_.emplace(fd, kj::mv(w)).first;
  }
  Watch& w = *it->second;
  w.what = what;
  w.readable = nullptr;
  w.writable = nullptr;
  // A socket may already be ready (the edge came before it was watched for this direction).
  if (ReadyNow(fd, what) != 0) {
    readyFds_.insert(fd);
    schedule();
  } else {
    arm(w);
  }
}

void CurlMultiLoop::dropWatch(int fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  readyFds_.erase(fd);
  // Dropped at once: the fd is still open here (curl closes it after telling), and a watch's own
  // continuations never reach this point.
  kj::Own<Watch> watch = kj::mv(it->second);
  watches_.erase(it);
  KJ_IF_MAYBE (e, kj::runCatchingExceptions([&watch]() { watch = nullptr; })) {
    common::log::Log(std::string("curl loop: ") + e->getDescription().cStr());
  }
}

void CurlMultiLoop::arm(Watch& w) {
  int fd = w.fd;
  if ((w.what & CURL_POLL_IN) && w.readable == nullptr) {
    w.readable = w.observer->whenBecomesReadable()
                     .then([this, fd]() {
                       readyFds_.insert(fd);
                       schedule();
                     })
                     .eagerlyEvaluate(nullptr);
  }
  if ((w.what & CURL_POLL_OUT) && w.writable == nullptr) {
    w.writable = w.observer->whenBecomesWritable()
                     .then([this, fd]() {
                       readyFds_.insert(fd);
                       schedule();
                     })
                     .eagerlyEvaluate(nullptr);
  }
}

void CurlMultiLoop::schedule() {
  if (driveScheduled_) return;
  driveScheduled_ = true;
  // A task set, because a drive may schedule the next one while it runs.
  drives_.add(kj::evalLater([this]() { drive(); }));
}

void CurlMultiLoop::drive() {
  driveScheduled_ = false;
  int running = 0;
  if (timerDue_) {
    timerDue_ = false;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  std::set<int> ready;
  ready.swap(readyFds_);
  if (checkAll_) {
    checkAll_ = false;
    for (const auto& [fd, w] : watches_) {
      if (ReadyNow(fd, w->what) != 0) ready.insert(fd);
    }
  }
  if (checkAll_) {
    checkAll_ = false;
    for (const auto& [fd, w] : watches_) {
      if (ReadyNow(fd, w->what) != 0) ready.insert(fd);
    }
  }
  for (int fd : ready) {
    for (int i = 0; i < kMaxActionsPerSocket; ++i) {
      auto it = watches_.find(fd);
      if (it == watches_.end()) break;
      int ev = ReadyNow(fd, it->second->what);
      if (ev == 0 && i > 0) break;
      curl_multi_socket_action(multi_, fd, ev, &running);
    }
  }
  finishTransfers();
  // Re-arm what is idle; what is still ready goes round again once the loop has polled its
  // other sockets (a zero timer fires only after the loop's I/O poll), so nothing starves.
  bool again = false;
  for (int fd : ready) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) continue;
    Watch& w = *it->second;
    if (ReadyNow(fd, w.what) != 0) {
      readyFds_.insert(fd);
      again = true;
      continue;
    }
    w.readable = nullptr;
    w.writable = nullptr;
    arm(w);
  }
  if (again) {
    retryWait_ = timer_.afterDelay(0 * kj::NANOSECONDS)
                     .then([this]() { schedule(); })
                     .eagerlyEvaluate(nullptr);
  }
}

void CurlMultiLoop::finishTransfers() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    auto it = running_.find(easy);
    if (it == running_.end()) continue;
    auto done = std::move(it->second);
    running_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    done(result);
  }
}

}  // namespace hollis::ingress
