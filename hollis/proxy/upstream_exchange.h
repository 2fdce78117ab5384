#pragma once

#include <curl/curl.h>
#include <kj/async-io.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "hollis/ingress/transport.h"

namespace hollis::proxy {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request to send upstream. The HTTP library frames it: no framing or hop-by-hop headers here.
struct UpstreamRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> memoryBody;       // a body held whole (signed bodies)
  kj::AsyncInputStream* streamBody = nullptr;  // else a body streamed as it arrives
  std::optional<uint64_t> streamLength;        // known length of the streamed body
  // Test seam: plain HTTP to this "address:port" instead of HTTPS to the URL's host.
  std::string plainHttpTo;
};

struct UpstreamHead {
  unsigned status = 0;
  std::string statusText;
  HeaderList headers;
  std::optional<uint64_t> contentLength;
};

// The outcome of the wait for the platform's answer head.
struct HeadResult {
  std::optional<UpstreamHead> head;
  std::optional<common::Error> error;
  bool routeFailure = false;  // dial, TLS, connection or timeout: the route is to blame
};

// One request to the platform over a transport, both bodies streamed with back-pressure.
// Loop thread. Destroying it stops the transfer.
class UpstreamExchange final {
 public:
  // A caller that takes longer than `timeoutSeconds` to take one piece of the answer is given up
  // on, as is a platform that takes longer than that for the whole exchange.
  UpstreamExchange(std::shared_ptr<ingress::Transport> transport, UpstreamRequest request,
                   long timeoutSeconds);
  ~UpstreamExchange() noexcept(false);
  UpstreamExchange(const UpstreamExchange&) = delete;
  UpstreamExchange& operator=(const UpstreamExchange&) = delete;

  kj::Promise<HeadResult> Start();
  // Copies the answer body to `out` as it arrives. The error when the answer was cut off or
  // `out` failed; none when it arrived whole.
  kj::Promise<std::optional<common::Error>> PumpBody(kj::AsyncOutputStream& out);

 private:
  static int onDial(void* self, curl_socket_t fd, curlsocktype purpose);
  static int onConnected(void* self, char* primaryIp, char* localIp, int primaryPort,
                         int localPort);
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static size_t onRead(char* data, size_t size, size_t n, void* self);

  size_t header(const char* data, size_t len);
  size_t write(const char* data, size_t len);
  size_t read(char* data, size_t len);
  void done(CURLcode result);
  void unpauseLater();
  void flush();
  void written(bool failed);
  void finishPumpIfDone();
  bool routeToBlame(CURLcode result) const;
  common::Error failure(CURLcode result) const;

  class TaskErrors final : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&&) override {}
  };

  std::shared_ptr<ingress::Transport> transport_;
  UpstreamRequest request_;
  CURL* easy_;
  curl_slist* headerList_ = nullptr;
  curl_slist* connectTo_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  bool added_ = false;
  bool finished_ = false;
  bool dialled_ = false;    // a connection was dialled for this transfer
  bool connected_ = false;  // the transfer got a connection, new or kept alive
  CURLcode result_ = CURLE_OK;
  long timeoutSeconds_;

  UpstreamHead head_;
  bool headDone_ = false;
  kj::Own<kj::PromiseFulfiller<HeadResult>> headFulfiller_;

  kj::AsyncOutputStream* sink_ = nullptr;
  bool writing_ = false;
  bool sinkFailed_ = false;
  std::string writeBuffer_;
  std::string pending_;
  bool pausedForCaller_ = false;
  kj::Own<kj::PromiseFulfiller<std::optional<common::Error>>> pumpFulfiller_;

  std::vector<char> readBuffer_;
  size_t readOffset_ = 0;
  size_t readLength_ = 0;
  bool reading_ = false;
  bool readEof_ = false;
  bool readFailed_ = false;
  bool unpauseQueued_ = false;

  TaskErrors taskErrors_;
  kj::TaskSet tasks_;
};

}  // namespace hollis::proxy
