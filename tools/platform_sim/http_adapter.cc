/*
 * Bridges kj's HTTP server to a handler that works on plain SimRequest/SimResponse values. request
 * copies the method, target and headers, reads the whole body, calls the handler, and then send
 * writes status, headers and body back. send can also misbehave on purpose: it can write half the
 * body and fail the connection, or trickle the body one byte per second through trickle, which
 * recurses on the shared timer.
 */
#include "tools/platform_sim/http_adapter.h"

#include <kj/debug.h>

namespace platform_sim {

// Gives only the reason phrase of the status line; unknown codes still get a phrase so the line
// has one.
kj::StringPtr StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

kj::Promise<void> HttpAdapter::request(kj::HttpMethod method, kj::StringPtr url,
                                       const kj::HttpHeaders& headers,
                                       kj::AsyncInputStream& requestBody, Response& response) {
  // `url` and `headers` die with the first body read: copy them first.
  SimRequest req;
  req.method = kj::str(method).cStr();
  req.target = url.cStr();
  headers.forEach([&req](kj::StringPtr name, kj::StringPtr value) {
    req.headers.Add(name.cStr(), value.cStr());
  });
  req.host = HostWithoutPort(req.headers.Get("Host"));

  // The body is read in full, capped at maxBodyBytes_, before the handler runs; the copied request
  // moves into the continuation.
  return requestBody.readAllBytes(maxBodyBytes_)
      .then([this, req = kj::mv(req)](kj::Array<kj::byte> bytes) mutable {
        req.body.assign(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
        return handler_(kj::mv(req));
      })
      .then([this, &response](SimResponse r) { return send(response, kj::mv(r)); });
}

kj::Promise<void> HttpAdapter::send(Response& response, SimResponse r) {
  kj::HttpHeaders headers(table_);
  if (!r.contentType.empty()) headers.set(kj::HttpHeaderId::CONTENT_TYPE, r.contentType.c_str());
  for (const auto& [name, value] : r.headers) headers.add(name.c_str(), value.c_str());
  // HTTP allows no body on 204, 304 or 1xx answers, so any body the handler set is dropped and the
  // declared size becomes 0.
  const bool noBody = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (noBody) r.body.clear();
  auto stream = response.send(static_cast<uint>(r.status), StatusText(r.status), headers,
                              uint64_t{r.body.size()});
  if (r.body.empty()) return kj::READY_NOW;
  // The body moves to the heap and is attached, together with the stream, to the returned promise,
  // so both outlive every pending write, including the references trickle holds.
  auto body = kj::heap<std::string>(kj::mv(r.body));
  switch (r.delivery) {
    case Delivery::kWhole:
      break;
    case Delivery::kReset: {
      // Half the promised body, then the connection goes: the server drops a connection whose
      // answer failed halfway.
      auto half = stream->write(body->data(), body->size() / 2);
      // For example, with a 7-byte body the header promises 7 bytes, 3 are written, and then the
      // promise fails with DISCONNECTED.
      return half
          .then([]() -> kj::Promise<void> {
            return KJ_EXCEPTION(DISCONNECTED, "fault: connection dropped mid-answer");
          })
          .attach(kj::mv(stream), kj::mv(body));
    }
    case Delivery::kTrickle: {
      auto slow = trickle(*stream, *body, 0);
      return slow.attach(kj::mv(stream), kj::mv(body));
    }
  }
  auto write = stream->write(body->data(), body->size());
  return write.attach(kj::mv(stream), kj::mv(body));
}

kj::Promise<void> HttpAdapter::trickle(kj::AsyncOutputStream& stream, const std::string& body,
                                       size_t from) {
  // Writes one byte, waits a second, then recurses with from + 1. A 3-byte body takes three writes
  // and about three seconds; an empty remainder ends at once.
  if (from == body.size()) return kj::READY_NOW;
  return stream.write(body.data() + from, 1).then([this, &stream, &body, from] {
    return timer_.afterDelay(1 * kj::SECONDS).then([this, &stream, &body, from] {
      return trickle(stream, body, from + 1);
    });
  });
}

}  // namespace platform_sim
