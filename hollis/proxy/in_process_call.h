#pragma once

#include <kj/compat/http.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace hollis::proxy {

// One request that the service sends through its own proxy handler, without a socket.
struct InProcessRequest {
  kj::HttpMethod method = kj::HttpMethod::GET;
  std::string url;  // absolute: "https://host/path"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the handler answered: the status it set (0 if none), its headers in the order written
// and the whole body.
struct InProcessResponse {
  int statusCode = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The largest answer body kept in memory; a longer answer fails the call.
inline constexpr std::size_t kMaxInProcessBody = 32 * 1024 * 1024;

// The in-memory response writer: keeps the status (a later send replaces it), the headers and the
// body. Loop thread.
class ProxyResponseWriter final : public kj::HttpService::Response {
 public:
  explicit ProxyResponseWriter(std::size_t maxBody = kMaxInProcessBody) : maxBody_(maxBody) {}

  kj::Own<kj::AsyncOutputStream> send(uint statusCode, kj::StringPtr statusText,
                                      const kj::HttpHeaders& headers,
                                      kj::Maybe<uint64_t> expectedBodySize) override;
  kj::Own<kj::WebSocket> acceptWebSocket(const kj::HttpHeaders& headers) override;

  InProcessResponse& response() { return response_; }

 private:
  std::size_t maxBody_;
  InProcessResponse response_;
};

// Runs `handler` on the request in the calling task (loop thread) and collects its answer. The
// headers are built on `table`, which must be the table the handler was made with. A header name
// or value the HTTP layer would refuse (CR, LF, NUL, non-token names) fails the call before the
// handler sees it; so does an answer over the body limit.
kj::Promise<common::Result<InProcessResponse>> ServeInProcess(kj::HttpService& handler,
                                                              const kj::HttpHeaderTable& table,
                                                              InProcessRequest request);

// Whether `name` is an HTTP token, as header names must be.
bool IsValidHeaderName(std::string_view name);

}  // namespace hollis::proxy
