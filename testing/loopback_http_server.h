#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 that answers with whatever the test's
// handler returns (the raw bytes of a whole answer); kHang keeps the request unanswered until the
// client goes away. For tests of HTTP clients and proxies.
class LoopbackServer final {
 public:
  static constexpr std::string_view kHang = "<hang>";
  using Handler = std::function<std::string(const std::string& head, const std::string& body)>;

  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  // Connections accepted so far.
  int connections();
  // Request heads (through the blank line) and bodies, in arrival order.
  std::vector<std::string> heads();
  std::vector<std::string> bodies();
  // Blocks until `n` connections have been closed by the client.
  void WaitClosed(int n);

 private:
  bool WaitReadable(int fd);
  void Loop();
  bool Serve(int conn);
  bool Read(int conn, std::string& buf);
  static size_t ContentLength(const std::string& head);

  Handler handler_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  bool stopping_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;
  int closed_ = 0;
  std::vector<std::string> heads_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

// A whole HTTP/1.1 answer with a Content-Length; `extra` holds further header lines, each ending
// in CRLF.
std::string HttpAnswer(int code, std::string_view reason, std::string_view body,
                       std::string_view extra = "");

}  // namespace testing_support
