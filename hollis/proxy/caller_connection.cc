#include "hollis/proxy/caller_connection.h"

#include <kj/debug.h>

#include "common/http/header_map.h"
#include "hollis/proxy/plain_answer.h"

namespace hollis::proxy {
namespace {

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

bool AsksToContinue(const kj::HttpHeaders& headers) {
  bool asks = false;
  headers.forEach([&asks](kj::StringPtr name, kj::StringPtr value) {
    using common::http::EqualsIgnoreCase;
    if (EqualsIgnoreCase(std::string_view(name.begin(), name.size()), "Expect") &&
        EqualsIgnoreCase(std::string_view(value.begin(), value.size()), "100-continue")) {
      asks = true;
    }
  });
  return asks;
}

class CallerConnection final : public kj::HttpService {
 public:
  CallerConnection(kj::HttpService& handler, kj::AsyncIoStream& connection)
      : handler_(handler), connection_(connection) {}

  kj::Promise<void> request(kj::HttpMethod method, kj::StringPtr url,
                            const kj::HttpHeaders& headers, kj::AsyncInputStream& requestBody,
                            Response& response) override {
    // The server writes nothing while a request is being handled, so the interim answer cannot
    // interleave with another; it goes before anything reads the body.
    kj::Promise<void> ready = kj::READY_NOW;
    if (AsksToContinue(headers)) ready = connection_.write(kContinue, sizeof(kContinue) - 1);
    auto served = ready.then([this, method, url, &headers, &requestBody, &response]() {
      return handler_.request(method, url, headers, requestBody, response);
    });
    // A caller that hung up wants nothing more: its request's work is cancelled.
    auto hungUp = connection_.whenWriteDisconnected().then(
        []() -> kj::Promise<void> { return KJ_EXCEPTION(DISCONNECTED, "the caller hung up"); });
    return served.exclusiveJoin(kj::mv(hungUp));
  }

 private:
  kj::HttpService& handler_;
  kj::AsyncIoStream& connection_;
};

}  // namespace

kj::Own<kj::HttpService> ServeCallerConnection(kj::HttpService& handler,
                                               kj::AsyncIoStream& connection) {
  return kj::heap<CallerConnection>(handler, connection);
}

kj::Promise<void> CallerErrorHandler::handleClientProtocolError(
    kj::HttpHeaders::ProtocolError, kj::HttpService::Response& response) {
  return AnswerText(response, table_, 400, kTransformFailed);
}

kj::Promise<void> CallerErrorHandler::handleApplicationError(
    kj::Exception exception, kj::Maybe<kj::HttpService::Response&> response) {
  // The handler answers every request itself; what reaches here before an answer is a request
  // the server could not read (a malformed length or chunk), or a caller that went away.
  if (exception.getType() == kj::Exception::Type::DISCONNECTED) return kj::READY_NOW;
  KJ_IF_MAYBE (r, response) {
    return AnswerText(*r, table_, 400, kTransformFailed);
  }
  return kj::READY_NOW;
}

}  // namespace hollis::proxy
