#pragma once

#include <kj/async-io.h>
#include <kj/compat/http.h>

namespace hollis::proxy {

// The proxy handler as one caller's connection sees it. It answers "Expect: 100-continue" before
// the body is read (a client would otherwise wait before sending it), and it ends the request's
// work, the platform transfer included, as soon as the caller hangs up. Loop thread.
kj::Own<kj::HttpService> ServeCallerConnection(kj::HttpService& handler,
                                               kj::AsyncIoStream& connection);

// The answers the HTTP server gives itself: a request that does not parse is answered 400 with
// the text of a request that could not be processed, never with the library's internal text.
class CallerErrorHandler final : public kj::HttpServerErrorHandler {
 public:
  kj::Promise<void> handleClientProtocolError(kj::HttpHeaders::ProtocolError protocolError,
                                              kj::HttpService::Response& response) override;
  kj::Promise<void> handleApplicationError(kj::Exception exception,
                                           kj::Maybe<kj::HttpService::Response&> response) override;

  explicit CallerErrorHandler(const kj::HttpHeaderTable& table) : table_(table) {}

 private:
  const kj::HttpHeaderTable& table_;
};

}  // namespace hollis::proxy
