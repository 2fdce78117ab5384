#pragma once

#include <curl/curl.h>
#include <kj/async-unix.h>
#include <kj/timer.h>

#include <functional>
#include <map>
#include <set>

namespace hollis::ingress {

// One libcurl multi handle driven by the KJ event loop: curl's sockets are watched with the
// loop's fd observers and its timeout with the loop's timer, so transfers never block the loop.
// Everything runs on the loop thread. Callbacks given to Add() run from the loop, never from
// inside a curl call made by the caller.
//
// A socket curl opened stays registered with the loop until curl closes it, so a kept-alive
// connection costs no registration per request. The observers are edge triggered: each socket
// remembers whether it may still hold data (or room) since its last edge, and is asked about its
// level only when curl acted on it and still waits for the same thing.
class CurlMultiLoop final {
 public:
  struct Limits {
    long maxHostConnections = 2;
    long maxIdleConnections = 2;
  };

  CurlMultiLoop(kj::UnixEventPort& port, kj::Timer& timer, Limits limits);
  ~CurlMultiLoop() noexcept(false);
  CurlMultiLoop(const CurlMultiLoop&) = delete;
  CurlMultiLoop& operator=(const CurlMultiLoop&) = delete;

  // Starts a configured easy handle; `done` gets the transfer's result once it ends.
  void Add(CURL* easy, std::function<void(CURLcode)> done);
  // Stops the transfer if it is still running; `done` is not called.
  void Remove(CURL* easy);
  // Call after curl_easy_pause() outside a curl callback, so the loop notices.
  void Wake();
  // The loop's timer, for deadlines of the transfers' own.
  kj::Timer& timer() { return timer_; }

  // Easy handles must use this so closed sockets leave the loop's watch list first.
  static curl_socket_t OpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int CloseSocket(void* self, curl_socket_t fd);

 private:
  struct Watch;

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int onTimer(CURLM* multi, long timeoutMs, void* self);

  Watch& watch(int fd);
  void setWatch(int fd, int what);
  void dropWatch(int fd);
  kj::Promise<void> readEdges(Watch& w);
  kj::Promise<void> writeEdges(Watch& w);
  void markIfWanted(Watch& w);
  void schedule();
  void drive();
  void act(int fd);
  void finishTransfers();

  kj::UnixEventPort& port_;
  kj::Timer& timer_;
  CURLM* multi_;
  std::map<int, kj::Own<Watch>> watches_;
  std::set<int> opened_;  // sockets curl opened through OpenSocket; they leave in CloseSocket
  std::set<int> readyFds_;
  kj::Promise<void> timerWait_ = nullptr;
  kj::Promise<void> retryWait_ = nullptr;
  bool timerDue_ = false;
  bool levelsUnknown_ = false;  // set after an unpause: the next drive asks every socket's level
  bool driveScheduled_ = false;
  class LogErrors final : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&& e) override;
  };
  LogErrors driveErrors_;
  kj::TaskSet drives_;
  std::map<CURL*, std::function<void(CURLcode)>> running_;
};

}  // namespace hollis::ingress
