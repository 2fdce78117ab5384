/*
 * Writes the proxy's own plain-text answers: a fixed reason phrase for each known status, a UTF-8
 * text content type, and a body made of the given text plus a line feed, with its exact length
 * declared.
 */
#include "hollis/proxy/plain_answer.h"

namespace hollis::proxy {
namespace {

kj::StringPtr StatusText(unsigned status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    case 504:
      return "Gateway Timeout";
    default:
      // Any status not listed gets the phrase "Error".
      return "Error";
  }
}

}  // namespace

kj::Promise<void> AnswerText(kj::HttpService::Response& response, const kj::HttpHeaderTable& table,
                             unsigned status, kj::StringPtr text) {
  kj::HttpHeaders out(table);
  out.set(kj::HttpHeaderId::CONTENT_TYPE, "text/plain; charset=utf-8");
  auto body = kj::str(text, "\n");
  auto stream = response.send(status, StatusText(status), out, body.size());
  auto write = stream->write(body.begin(), body.size());
  // The stream and the body are kept alive until the write completes.
  return write.attach(kj::mv(stream), kj::mv(body));
}

}  // namespace hollis::proxy
