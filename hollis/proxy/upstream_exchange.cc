#include "hollis/proxy/upstream_exchange.h"

#include <kj/debug.h>

#include <algorithm>
#include <charconv>

#include "common/http/header_map.h"
#include "hollis/proxy/request_headers.h"

namespace hollis::proxy {
namespace {

constexpr size_t kChunk = 64 * 1024;

std::optional<uint64_t> ParseLength(kj::StringPtr value) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.begin(), value.end(), n);
  if (ec != std::errc() || end != value.end() || value.size() == 0) return std::nullopt;
  return n;
}

kj::StringPtr Ptr(const std::string& s) { return kj::StringPtr(s.c_str(), s.size()); }

}  // namespace

UpstreamExchange::UpstreamExchange(std::shared_ptr<ingress::Transport> transport,
                                   UpstreamRequest request, long timeoutSeconds)
    : transport_(std::move(transport)),
      request_(std::move(request)),
      timeout_(timeoutSeconds * kj::SECONDS) {}

UpstreamExchange::~UpstreamExchange() noexcept(false) {
  // Whatever reads or writes the connection goes before the connection.
  answerBody_ = nullptr;
  upload_ = nullptr;
  lease_ = nullptr;
}

kj::Promise<HeadResult> UpstreamExchange::Start() {
  kj::Timer& timer = transport_->timer();
  deadline_ = timer.now() + timeout_;
  auto callerFailed = kj::newPromiseAndFulfiller<HeadResult>();
  callerFailed_ = kj::mv(callerFailed.fulfiller);
  auto sent = transport_->pool()
                  .Acquire(request_.target)
                  .then([this](kj::Own<ingress::ConnectionLease> lease) {
                    lease_ = kj::mv(lease);
                    return connectAndSend();
                  });
  auto late = timer.atTime(deadline_).then([this]() { return timedOut(); });
  return sent.exclusiveJoin(kj::mv(late)).exclusiveJoin(kj::mv(callerFailed.promise));
}

kj::Promise<HeadResult> UpstreamExchange::connectAndSend() {
  // A request on a kept connection that the platform closed meanwhile is sent again on a new
  // one; a streamed body cannot be sent twice, so its connection is checked before.
  bool replayable = request_.streamBody == nullptr;
  if (!replayable) lease_->DropIfClosed();
  if (lease_->connection() != nullptr) return sendOn(replayable);
  return dialAndSend();
}

// A new connection for the slot (the kept one, if any, is dropped), then the request on it.
kj::Promise<HeadResult> UpstreamExchange::dialAndSend() {
  upload_ = nullptr;
  return lease_->Dial(request_.target)
      .then([this](std::optional<common::Error> error) -> kj::Promise<HeadResult> {
        if (error) return HeadResult{std::nullopt, kj::mv(error), true};
        return sendOn(false);
      });
}

kj::Promise<HeadResult> UpstreamExchange::sendOn(bool mayRetry) {
  auto method = kj::tryParseHttpMethod(Ptr(request_.method));
  if (method == nullptr) {
    return HeadResult{std::nullopt, common::Error("unsupported method " + request_.method), false};
  }
  // Names and values stay in `request_` while request() writes the head.
  kj::HttpHeaders headers(transport_->headerTable());
  headers.set(kj::HttpHeaderId::HOST, Ptr(request_.hostHeader));
  for (const auto& [name, value] : request_.headers) {
    if (common::http::EqualsIgnoreCase(name, "Host")) continue;
    headers.add(Ptr(name), Ptr(value));
  }
  kj::Maybe<uint64_t> size = uint64_t{0};
  if (request_.memoryBody) {
    size = request_.memoryBody->size();
  } else if (request_.streamBody != nullptr) {
    size = request_.streamLength ? kj::Maybe<uint64_t>(*request_.streamLength) : nullptr;
    // The client takes a GET or HEAD of unknown length for bodiless unless this says otherwise;
    // it writes its own framing in place of this value.
    if (!request_.streamLength) headers.set(kj::HttpHeaderId::TRANSFER_ENCODING, "chunked");
  }
  ingress::PooledConnection& connection = *lease_->connection();
  kj::Maybe<kj::HttpClient::Request> started;
  KJ_IF_MAYBE (refused, kj::runCatchingExceptions([&]() {
                 started = connection.http->request(KJ_ASSERT_NONNULL(method),
                                                    Ptr(request_.requestTarget), headers, size);
               })) {
    // The client saw the platform close the kept connection: nothing was sent on it.
    if (connection.reused) return dialAndSend();
    return HeadResult{std::nullopt, upstreamError(*refused), true};
  }
  auto request = kj::mv(KJ_ASSERT_NONNULL(started));
  uploadDone_ = false;
  upload_ = upload(kj::mv(request.body))
                .then([this]() { uploadDone_ = true; }, [](kj::Exception&&) {})
                .eagerlyEvaluate(nullptr);
  return request.response.then(
      [this](kj::HttpClient::Response&& response) -> kj::Promise<HeadResult> {
        return answered(kj::mv(response));
      },
      [this, mayRetry](kj::Exception&& e) { return sendFailed(kj::mv(e), mayRetry); });
}

kj::Promise<void> UpstreamExchange::upload(kj::Own<kj::AsyncOutputStream> body) {
  if (request_.memoryBody && !request_.memoryBody->empty()) {
    auto written = body->write(request_.memoryBody->data(), request_.memoryBody->size());
    return written.attach(kj::mv(body));
  }
  if (request_.streamBody != nullptr) {
    uploadBuffer_.resize(std::clamp<uint64_t>(request_.streamLength.value_or(kChunk), 1, kChunk));
    auto copied = copyCallerBody(*body);
    return copied.attach(kj::mv(body));
  }
  return kj::READY_NOW;
}

// The caller's body, one chunk at a time: the next is read only once the platform took the last.
kj::Promise<void> UpstreamExchange::copyCallerBody(kj::AsyncOutputStream& body) {
  waitingForCaller_ = true;
  return request_.streamBody->tryRead(uploadBuffer_.data(), 1, uploadBuffer_.size())
      .then(
          [this, &body](size_t n) -> kj::Promise<void> {
            waitingForCaller_ = false;
            if (n == 0) return kj::READY_NOW;
            return body.write(uploadBuffer_.data(), n).then([this, &body]() {
              return copyCallerBody(body);
            });
          },
          [this](kj::Exception&& e) -> kj::Promise<void> {
            waitingForCaller_ = false;
            callerFailure_ = e.getDescription().cStr();
            if (callerFailed_->isWaiting()) {
              callerFailed_->fulfill(HeadResult{
                  std::nullopt,
                  common::Error("reading the request body failed: " + *callerFailure_), false});
            }
            return kj::mv(e);
          });
}

HeadResult UpstreamExchange::answered(kj::HttpClient::Response&& response) {
  // The HTTP client takes an interim head for the answer and reads what follows as its body, so
  // the real answer cannot be told from it: the exchange fails rather than hand that on.
  if (response.statusCode >= 100 && response.statusCode < 200) {
    keepConnection_ = false;
    return HeadResult{std::nullopt,
                      ingress::TransportError("the platform sent an interim answer (" +
                                                  std::to_string(response.statusCode) +
                                                  "), which is not taken here",
                                              lastDialled()),
                      false};
  }
  UpstreamHead head;
  head.status = response.statusCode;
  head.statusText = response.statusText.cStr();
  response.headers->forEach([&head](kj::StringPtr name, kj::StringPtr value) {
    if (common::http::EqualsIgnoreCase(std::string_view(name.begin(), name.size()),
                                       "Content-Length")) {
      head.contentLength = ParseLength(value);
    }
    head.headers.emplace_back(name.cStr(), value.cStr());
  });
  KJ_IF_MAYBE (connection, response.headers->get(kj::HttpHeaderId::CONNECTION)) {
    if (ListNames(std::string_view(connection->begin(), connection->size()), "close")) {
      keepConnection_ = false;
    }
  }
  // A body with neither length nor chunks ends with the platform's side of the connection.
  if (response.body->tryGetLength() == nullptr &&
      response.headers->get(kj::HttpHeaderId::TRANSFER_ENCODING) == nullptr) {
    keepConnection_ = false;
  }
  answerBody_ = kj::mv(response.body);
  return HeadResult{std::move(head), std::nullopt, false};
}

kj::Promise<HeadResult> UpstreamExchange::sendFailed(kj::Exception&& e, bool mayRetry) {
  if (callerFailure_) {
    return HeadResult{std::nullopt,
                      common::Error("reading the request body failed: " + *callerFailure_), false};
  }
  if (mayRetry && e.getType() == kj::Exception::Type::DISCONNECTED) return dialAndSend();
  return HeadResult{std::nullopt, upstreamError(e), true};
}

// Only a transfer that had its connection and waited on the platform says something about the
// route: one still queued for a connection, or waiting for the caller's body, does not.
HeadResult UpstreamExchange::timedOut() const {
  auto seconds = std::to_string(timeout_ / kj::SECONDS);
  if (!lease_) {
    return HeadResult{std::nullopt,
                      common::Error("no connection to " + request_.target.host +
                                    " came free within " + seconds + " s"),
                      false};
  }
  if (waitingForCaller_) {
    return HeadResult{std::nullopt,
                      common::Error("the request body did not arrive within " + seconds + " s"),
                      false};
  }
  return HeadResult{std::nullopt,
                    ingress::TransportError("the platform did not answer within " + seconds + " s",
                                            lastDialled()),
                    true};
}

kj::Promise<std::optional<common::Error>> UpstreamExchange::PumpBody(kj::AsyncOutputStream& out) {
  if (!answerBody_) return std::optional<common::Error>(common::Error("no answer to relay"));
  uint64_t expected = kChunk;
  KJ_IF_MAYBE (length, answerBody_->tryGetLength()) {
    expected = *length;
  }
  answerBuffer_.resize(std::clamp<uint64_t>(expected, 1, kChunk));
  auto late = transport_->timer().atTime(deadline_).then([this]() {
    auto seconds = std::to_string(timeout_ / kj::SECONDS);
    // A piece of the answer still on its way to the caller: the caller is the one behind.
    if (writingToCaller_) {
      return std::optional<common::Error>(
          common::Error("the caller did not take the answer within " + seconds + " s"));
    }
    return std::optional<common::Error>(ingress::TransportError(
        "the platform did not finish its answer within " + seconds + " s", lastDialled()));
  });
  return pumpFrom(out).exclusiveJoin(kj::mv(late)).then([this](std::optional<common::Error> error) {
    return pumpEnded(std::move(error));
  });
}

kj::Promise<std::optional<common::Error>> UpstreamExchange::pumpFrom(kj::AsyncOutputStream& out) {
  return answerBody_->tryRead(answerBuffer_.data(), 1, answerBuffer_.size())
      .then(
          [this, &out](size_t n) -> kj::Promise<std::optional<common::Error>> {
            if (n == 0) return std::optional<common::Error>();
            // A caller that stops reading must not hold the exchange (and its connection).
            auto stalled = transport_->timer().afterDelay(timeout_).then([]() -> kj::Promise<void> {
              return KJ_EXCEPTION(DISCONNECTED, "the caller stopped reading the answer");
            });
            writingToCaller_ = true;
            return out.write(answerBuffer_.data(), n)
                .exclusiveJoin(kj::mv(stalled))
                .then(
                    [this, &out]() {
                      writingToCaller_ = false;
                      return pumpFrom(out);
                    },
                    [](kj::Exception&&) -> kj::Promise<std::optional<common::Error>> {
                      return std::optional<common::Error>(
                          common::Error("writing the answer to the caller failed"));
                    });
          },
          [this](kj::Exception&& e) -> kj::Promise<std::optional<common::Error>> {
            return std::optional<common::Error>(upstreamError(e));
          });
}

// The answer is over: its connection goes back for the next request when the exchange ended
// cleanly both ways, and is closed otherwise. Either way the slot is free at once.
std::optional<common::Error> UpstreamExchange::pumpEnded(std::optional<common::Error> error) {
  answerBody_ = nullptr;
  bool reusable = !error && uploadDone_ && keepConnection_;
  upload_ = nullptr;
  if (reusable && lease_) lease_->Release();
  lease_ = nullptr;
  return error;
}

common::Error UpstreamExchange::upstreamError(const kj::Exception& e) const {
  return ingress::TransportError(e.getDescription().cStr(), lastDialled());
}

std::string UpstreamExchange::lastDialled() const {
  if (lease_) {
    if (auto* connection = lease_->connection()) return connection->address;
    if (!lease_->lastDialled().empty()) return lease_->lastDialled();
  }
  if (transport_->proxy()) return transport_->proxy()->url;
  return "";
}

}  // namespace hollis::proxy
