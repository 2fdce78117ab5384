#pragma once

#include <kj/async-io.h>
#include <kj/compat/http.h>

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
  ingress::DialTarget target;  // the platform host, and the test seam's plain address
  std::string hostHeader;      // the host, with its port when that is not the scheme's
  std::string requestTarget;   // path and query, as the component sent them
  HeaderList headers;
  std::optional<std::string> memoryBody;       // a body held whole (signed bodies)
  kj::AsyncInputStream* streamBody = nullptr;  // else a body streamed as it arrives
  std::optional<uint64_t> streamLength;        // known length of the streamed body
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

// One request to the platform over a transport's connection, both bodies streamed with
// back-pressure. Loop thread. Destroying it stops the transfer (and closes its connection when
// the transfer had not ended).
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
  kj::Promise<HeadResult> connectAndSend();
  kj::Promise<HeadResult> sendOn(bool mayRetry);
  kj::Promise<HeadResult> dialAndSend();
  kj::Promise<void> upload(kj::Own<kj::AsyncOutputStream> body);
  kj::Promise<void> copyCallerBody(kj::AsyncOutputStream& body);
  HeadResult answered(kj::HttpClient::Response&& response);
  kj::Promise<HeadResult> sendFailed(kj::Exception&& e, bool mayRetry);
  HeadResult timedOut() const;
  kj::Promise<std::optional<common::Error>> pumpFrom(kj::AsyncOutputStream& out);
  std::optional<common::Error> pumpEnded(std::optional<common::Error> error);
  common::Error upstreamError(const kj::Exception& e) const;
  std::string lastDialled() const;

  std::shared_ptr<ingress::Transport> transport_;
  UpstreamRequest request_;
  kj::Duration timeout_;
  kj::TimePoint deadline_ = kj::origin<kj::TimePoint>();

  kj::Own<ingress::ConnectionLease> lease_;  // before everything that uses its connection
  bool keepConnection_ = true;               // the answer allows another request after it
  kj::Promise<void> upload_ = nullptr;
  bool uploadDone_ = false;
  bool waitingForCaller_ = false;
  std::optional<std::string> callerFailure_;  // reading the caller's body failed
  kj::Own<kj::PromiseFulfiller<HeadResult>> callerFailed_;
  std::vector<kj::byte> uploadBuffer_;

  kj::Own<kj::AsyncInputStream> answerBody_;
  std::vector<kj::byte> answerBuffer_;
  bool writingToCaller_ = false;  // a piece of the answer waits for the caller to take it
};

}  // namespace hollis::proxy
