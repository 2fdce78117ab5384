/*
 * Runs an HTTP handler on a request held in memory and gathers its answer in memory.
 * ServeInProcess checks every header, then moves the request into a heap Call whose headers,
 * BytesInput body and ProxyResponseWriter stay alive while the handler's promise runs. It then
 * calls the handler. The writer's send() records the status and headers and returns a
 * BodyCollector, which appends into the response body up to the writer's limit. A handler that
 * throws, or whose promise fails, yields an error result carrying the exception's description; the
 * Call is attached to the returned promise, so it lives until the handler is done.
 */
#include "hollis/proxy/in_process_call.h"

#include <kj/debug.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/http/header_check.h"
#include "common/http/header_map.h"

namespace hollis::proxy {
namespace {

// Appends everything written to the response's body, up to the limit.
class BodyCollector final : public kj::AsyncOutputStream {
 public:
  BodyCollector(std::string& body, std::size_t maxBody) : body_(body), maxBody_(maxBody) {}

  kj::Promise<void> write(const void* buffer, size_t size) override {
    // The room left is found by subtraction, so a huge size cannot overflow the sum. body_ never
    // grows past maxBody_, so the difference cannot wrap. With limit 10 and 8 bytes held, a write
    // of 3 fails because 3 > 2, and nothing is appended.
    if (size > maxBody_ - body_.size()) {
      return KJ_EXCEPTION(FAILED, "in-process answer body exceeds the limit");
    }
    body_.append(static_cast<const char*>(buffer), size);
    return kj::READY_NOW;
  }

  kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
    for (auto piece : pieces) {
      // Each piece is checked against the room left after the pieces before it. Pieces already
      // appended stay appended when a later piece fails the call.
      if (piece.size() > maxBody_ - body_.size()) {
        return KJ_EXCEPTION(FAILED, "in-process answer body exceeds the limit");
      }
      body_.append(reinterpret_cast<const char*>(piece.begin()), piece.size());
    }
    return kj::READY_NOW;
  }

  // A memory buffer never disconnects, so this promise never resolves.
  kj::Promise<void> whenWriteDisconnected() override { return kj::NEVER_DONE; }

 private:
  std::string& body_;
  std::size_t maxBody_;
};

// The request body, from memory.
class BytesInput final : public kj::AsyncInputStream {
 public:
  explicit BytesInput(const std::string& bytes) : bytes_(bytes) {}

  // Hands out up to maxBytes from the current offset and returns 0 once every byte has been read,
  // which marks end of input. minBytes never needs a wait, because all the remaining bytes are
  // already at hand.
  kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
    size_t n = std::min(maxBytes, bytes_.size() - offset_);
    memcpy(buffer, bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }

  // Reports only the bytes not yet read, so a reader that asks before reading sees the whole body
  // size.
  kj::Maybe<uint64_t> tryGetLength() override { return uint64_t(bytes_.size() - offset_); }

 private:
  // Refers to request.body in the same Call, so the stream and the string it reads share one
  // lifetime.
  const std::string& bytes_;
  size_t offset_ = 0;
};

// Everything the handler may still read or write while its promise runs.
struct Call {
  // body is built from request.body after the request has been moved in. This works only because
  // request is declared before body, and members are constructed in declaration order.
  explicit Call(InProcessRequest r, const kj::HttpHeaderTable& table)
      : request(std::move(r)), headers(table), body(request.body) {}
  InProcessRequest request;
  kj::HttpHeaders headers;
  BytesInput body;
  // Built with the default limit, kMaxInProcessBody.
  ProxyResponseWriter writer;
};

kj::String HostOf(const std::string& url) {
  auto schemeEnd = url.find("://");
  size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return kj::heapString(host.data(), host.size());
}

}  // namespace

bool IsValidHeaderName(std::string_view name) { return common::http::ValidHeaderName(name); }

kj::Own<kj::AsyncOutputStream> ProxyResponseWriter::send(uint statusCode, kj::StringPtr,
                                                         const kj::HttpHeaders& headers,
                                                         kj::Maybe<uint64_t>) {
  // Status, headers and body are all reset, so a later send() replaces an earlier one entirely.
  response_.statusCode = static_cast<int>(statusCode);
  response_.headers.clear();
  headers.forEach([this](kj::StringPtr name, kj::StringPtr value) {
    response_.headers.emplace_back(std::string(name.begin(), name.size()),
                                   std::string(value.begin(), value.size()));
  });
  response_.body.clear();
  // The collector writes into response_.body, so the writer must outlive it; both live in the same
  // Call.
  return kj::heap<BodyCollector>(response_.body, maxBody_);
}

kj::Own<kj::WebSocket> ProxyResponseWriter::acceptWebSocket(const kj::HttpHeaders&) {
  // Any upgrade attempt fails here, and the exception reaches the handler.
  KJ_FAIL_REQUIRE("in-process requests do not upgrade to WebSocket");
}

kj::Promise<common::Result<InProcessResponse>> ServeInProcess(kj::HttpService& handler,
                                                              const kj::HttpHeaderTable& table,
                                                              InProcessRequest request) {
  // Every header is checked before anything is built, so a bad name or value fails the call and
  // the handler never runs.
  for (const auto& [name, value] : request.headers) {
    if (!IsValidHeaderName(name)) {
      return common::Result<InProcessResponse>(
          common::Error("invalid header field name \"" + name + "\""));
    }
    if (!common::http::ValidHeaderValue(value)) {
      return common::Result<InProcessResponse>(
          common::Error("invalid header field value for \"" + name + "\""));
    }
  }
  auto call = kj::heap<Call>(std::move(request), table);
  bool hasHost = false;
  // Names and values come from the Call's own copy of the request, which lives as long as the
  // headers that are built from it.
  for (const auto& [name, value] : call->request.headers) {
    call->headers.add(kj::StringPtr(name.c_str(), name.size()),
                      kj::StringPtr(value.c_str(), value.size()));
    hasHost = hasHost || common::http::EqualsIgnoreCase(name, "Host");
  }
  // With no Host header (in any case), one is derived from the URL.
  if (!hasHost) call->headers.set(kj::HttpHeaderId::HOST, HostOf(call->request.url));
  kj::StringPtr url(call->request.url.c_str(), call->request.url.size());
  Call& c = *call;
  kj::Promise<void> served = nullptr;
  // A handler that throws synchronously is turned into a failed promise, so both kinds of failure
  // reach the same error branch.
  try {
    served = handler.request(c.request.method, url, c.headers, c.body, c.writer);
  } catch (const kj::Exception& e) {
    served = kj::cp(e);
  }
  // If the handler never called send, the result carries status 0, no headers and an empty body.
  return served
      .then([&c]() -> common::Result<InProcessResponse> { return std::move(c.writer.response()); },
            [](kj::Exception&& e) -> common::Result<InProcessResponse> {
              // The error text is the exception's description, such as "in-process answer body
              // exceeds the limit" from BodyCollector.
              return common::Error(std::string(e.getDescription().cStr()));
            })
      .attach(kj::mv(call));
}

}  // namespace hollis::proxy
