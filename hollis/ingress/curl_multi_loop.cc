#include "hollis/ingress/curl_multi_loop.h"

#include <kj/debug.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log/logger.h"

namespace hollis::ingress {

// One curl socket: its fd observer, what curl waits for, and what the edges seen since curl last
// acted on it say. The edge watchers run for the watch's whole life, so no edge is missed.
struct CurlMultiLoop::Watch {
  int fd = -1;
  int what = 0;          // CURL_POLL_IN/OUT bits curl waits for; 0 while curl does not watch it
  bool mayRead = false;  // an edge came and curl may not have read everything since
  bool mayWrite = true;  // a socket has room until a full buffer says otherwise
  kj::Own<kj::UnixEventPort::FdObserver> observer;
  kj::Promise<void> reads = nullptr;
  kj::Promise<void> writes = nullptr;
};

namespace {

// curl's readiness bits for `what`, checked without waiting.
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
  // An unpaused transfer may have data already waiting on its socket whose edge came while it
  // was paused, or was read only in part by curl's own run after the pause: the next drive asks
  // the levels.
  levelsUnknown_ = true;
  schedule();
}

void CurlMultiLoop::LogErrors::taskFailed(kj::Exception&& e) {
  common::log::Log(std::string("curl loop: ") + e.getDescription().cStr());
}

curl_socket_t CurlMultiLoop::OpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) static_cast<CurlMultiLoop*>(self)->opened_.insert(fd);
  return fd;
}

int CurlMultiLoop::CloseSocket(void* self, curl_socket_t fd) {
  auto* loop = static_cast<CurlMultiLoop*>(self);
  loop->opened_.erase(fd);
  loop->dropWatch(fd);
  return ::close(fd);
}

int CurlMultiLoop::onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* loop = static_cast<CurlMultiLoop*>(self);
  if (what != CURL_POLL_REMOVE) {
    loop->setWatch(fd, what);
  } else if (loop->opened_.count(fd) != 0) {
    // A kept-alive connection: it stays registered, unwatched, until curl closes it.
    if (auto it = loop->watches_.find(fd); it != loop->watches_.end()) it->second->what = 0;
    loop->readyFds_.erase(fd);
  } else {
    loop->dropWatch(fd);  // a socket of curl's own (its resolver's), closed without telling us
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

CurlMultiLoop::Watch& CurlMultiLoop::watch(int fd) {
  auto it = watches_.find(fd);
  if (it != watches_.end()) return *it->second;
  auto w = kj::heap<Watch>();
  w->fd = fd;
  w->observer = kj::heap<kj::UnixEventPort::FdObserver>(
      port_, fd,
      kj::UnixEventPort::FdObserver::OBSERVE_READ | kj::UnixEventPort::FdObserver::OBSERVE_WRITE);
  // Data that came before the socket was registered raised no edge.
  w->mayRead = true;
  Watch& ref = *w;
  ref.reads = readEdges(ref).eagerlyEvaluate(nullptr);
  ref.writes = writeEdges(ref).eagerlyEvaluate(nullptr);
  watches_.emplace(fd, kj::mv(w));
  return ref;
}

kj::Promise<void> CurlMultiLoop::readEdges(Watch& w) {
  return w.observer->whenBecomesReadable().then([this, &w]() {
    w.mayRead = true;
    markIfWanted(w);
    return readEdges(w);
  });
}

kj::Promise<void> CurlMultiLoop::writeEdges(Watch& w) {
  return w.observer->whenBecomesWritable().then([this, &w]() {
    w.mayWrite = true;
    markIfWanted(w);
    return writeEdges(w);
  });
}

void CurlMultiLoop::markIfWanted(Watch& w) {
  if (((w.what & CURL_POLL_IN) && w.mayRead) || ((w.what & CURL_POLL_OUT) && w.mayWrite)) {
    readyFds_.insert(w.fd);
    schedule();
  }
}

void CurlMultiLoop::setWatch(int fd, int what) {
  Watch& w = watch(fd);
  w.what = what;
  markIfWanted(w);
}

void CurlMultiLoop::dropWatch(int fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  readyFds_.erase(fd);
  // Dropped at once: the fd is still open here (curl closes it after telling), and a watch's own
  // continuations never reach this point.
  kj::Own<Watch> watch = kj::mv(it->second);
  watches_.erase(it);
  KJ_IF_MAYBE (e, kj::runCatchingExceptions([&watch]() {
                 watch->reads = nullptr;
                 watch->writes = nullptr;
                 watch = nullptr;
               })) {
    common::log::Log(std::string("curl loop: ") + e->getDescription().cStr());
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
  if (timerDue_) {
    timerDue_ = false;
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  if (levelsUnknown_) {
    levelsUnknown_ = false;
    for (auto& [fd, w] : watches_) {
      if (w->what == 0) continue;
      int level = ReadyNow(fd, w->what);
      if (level & CURL_CSELECT_IN) w->mayRead = true;
      if (level & CURL_CSELECT_OUT) w->mayWrite = true;
      if (level != 0) readyFds_.insert(fd);
    }
  }
  std::set<int> ready;
  ready.swap(readyFds_);
  for (int fd : ready) act(fd);
  finishTransfers();
  // What is still ready goes round again once the loop has polled its other sockets (a zero
  // timer fires only after the loop's I/O poll), so nothing starves.
  if (!readyFds_.empty() && !driveScheduled_) {
    retryWait_ = timer_.afterDelay(0 * kj::NANOSECONDS)
                     .then([this]() { schedule(); })
                     .eagerlyEvaluate(nullptr);
  }
}

// One action on a socket curl waits for. When curl still waits for the same thing afterwards, it
// may have left data (or room) behind without a new edge coming: only then is the level asked.
void CurlMultiLoop::act(int fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  Watch& w = *it->second;
  int ev = 0;
  if ((w.what & CURL_POLL_IN) && w.mayRead) ev |= CURL_CSELECT_IN;
  if ((w.what & CURL_POLL_OUT) && w.mayWrite) ev |= CURL_CSELECT_OUT;
  if (ev == 0) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, ev, &running);
  it = watches_.find(fd);  // the action may have closed the socket
  if (it == watches_.end()) return;
  Watch& after = *it->second;
  int stillWanted = after.what & ((ev & CURL_CSELECT_IN ? CURL_POLL_IN : 0) |
                                  (ev & CURL_CSELECT_OUT ? CURL_POLL_OUT : 0));
  if (ev & CURL_CSELECT_IN) after.mayRead = false;
  if (ev & CURL_CSELECT_OUT) after.mayWrite = false;
  if (stillWanted == 0) {
    // Done with it for now: a transfer that ended leaves nothing it needs, and curl checks a
    // kept-alive connection itself before it sends on it again.
    if ((ev & CURL_CSELECT_OUT) && !(after.what & CURL_POLL_OUT)) after.mayWrite = true;
    return;
  }
  int level = ReadyNow(fd, stillWanted);
  if (level & CURL_CSELECT_IN) after.mayRead = true;
  if (level & CURL_CSELECT_OUT) after.mayWrite = true;
  if (level != 0) readyFds_.insert(fd);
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
