#include "hollis/proxy/upstream_exchange.h"

#include <kj/debug.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace hollis::proxy {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxPendingAnswer = 256 * 1024;

bool IsRouteFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PROXY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

UpstreamExchange::UpstreamExchange(std::shared_ptr<ingress::Transport> transport,
                                   UpstreamRequest request, long timeoutSeconds)
    : transport_(std::move(transport)),
      request_(std::move(request)),
      easy_(transport_->TakeEasyHandle()),
      timeoutSeconds_(timeoutSeconds),
      tasks_(taskErrors_) {
  CURL* e = easy_;
  if (request_.plainHttpTo.empty()) {
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  } else {
    if (request_.url.rfind("https://", 0) == 0) request_.url.replace(0, 8, "http://");
    connectTo_ = curl_slist_append(nullptr, ("::" + request_.plainHttpTo).c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo_);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  }
  curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
  // The path goes as the component sent it ("/a/../b" is not "/b" to every server).
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &UpstreamExchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &UpstreamExchange::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &UpstreamExchange::onDial);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &UpstreamExchange::onConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 64L * 1024);
  transport_->Configure(e);

  const std::string& m = request_.method;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request_.memoryBody) {
    // A body held whole goes out with the request head, in one write, when it is small.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request_.memoryBody->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.memoryBody->data());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (request_.streamBody != nullptr) {
    readBuffer_.resize(kReadChunk);
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &UpstreamExchange::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_off_t size = -1;
    if (request_.streamLength) size = static_cast<curl_off_t>(*request_.streamLength);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
    if (m != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  bool hasAccept = false;
  bool hasContentType = false;
  for (const auto& [name, value] : request_.headers) {
    if (strcasecmp(name.c_str(), "Accept") == 0) hasAccept = true;
    if (strcasecmp(name.c_str(), "Content-Type") == 0) hasContentType = true;
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  // Nothing of curl's own: no 100-continue wait, no Accept the component did not send.
  headerList_ = curl_slist_append(headerList_, "Expect:");
  if (!hasAccept) headerList_ = curl_slist_append(headerList_, "Accept:");
  if (!hasContentType) headerList_ = curl_slist_append(headerList_, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);
}

UpstreamExchange::~UpstreamExchange() noexcept(false) {
  if (added_ && !finished_) transport_->loop().Remove(easy_);
  transport_->GiveBackEasyHandle(easy_);
  curl_slist_free_all(headerList_);
  curl_slist_free_all(connectTo_);
}

kj::Promise<HeadResult> UpstreamExchange::Start() {
  auto paf = kj::newPromiseAndFulfiller<HeadResult>();
  headFulfiller_ = kj::mv(paf.fulfiller);
  added_ = true;
  transport_->loop().Add(easy_, [this](CURLcode rc) { done(rc); });
  return kj::mv(paf.promise);
}

kj::Promise<std::optional<common::Error>> UpstreamExchange::PumpBody(kj::AsyncOutputStream& out) {
  auto paf = kj::newPromiseAndFulfiller<std::optional<common::Error>>();
  pumpFulfiller_ = kj::mv(paf.fulfiller);
  sink_ = &out;
  flush();
  finishPumpIfDone();
  return kj::mv(paf.promise);
}

int UpstreamExchange::onDial(void* self, curl_socket_t, curlsocktype) {
  static_cast<UpstreamExchange*>(self)->dialled_ = true;
  return CURL_SOCKOPT_OK;
}
int UpstreamExchange::onConnected(void* self, char*, char*, int, int) {
  static_cast<UpstreamExchange*>(self)->connected_ = true;
  return CURL_PREREQFUNC_OK;
}

size_t UpstreamExchange::onHeader(char* data, size_t size, size_t n, void* self) {
  return static_cast<UpstreamExchange*>(self)->header(data, size * n);
}
size_t UpstreamExchange::onWrite(char* data, size_t size, size_t n, void* self) {
  return static_cast<UpstreamExchange*>(self)->write(data, size * n);
}
size_t UpstreamExchange::onRead(char* data, size_t size, size_t n, void* self) {
  return static_cast<UpstreamExchange*>(self)->read(data, size * n);
}

size_t UpstreamExchange::header(const char* data, size_t len) {
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    head_ = UpstreamHead{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + std::min<size_t>(3, rest.size()), head_.status);
      head_.statusText = rest.size() > 4 ? std::string(rest.substr(4)) : "";
    }
    return len;
  }
  if (line.empty()) {
    if (head_.status >= 100 && head_.status < 200) return len;  // an interim answer
    headDone_ = true;
    if (headFulfiller_) headFulfiller_->fulfill(HeadResult{head_, std::nullopt, false});
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string name(line.substr(0, colon));
  std::string value = TrimSpace(line.substr(colon + 1));
  if (strcasecmp(name.c_str(), "Content-Length") == 0) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && p == value.data() + value.size()) head_.contentLength = n;
  }
  head_.headers.emplace_back(std::move(name), std::move(value));
  return len;
}

// The answer body is buffered up to a bound and written to the caller one buffer at a time; only
// a caller slower than the platform pauses the transfer.
size_t UpstreamExchange::write(const char* data, size_t len) {
  if (sinkFailed_) return 0;  // ends the transfer with a write error
  if (pending_.size() >= kMaxPendingAnswer) {
    pausedForCaller_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  pending_.append(data, len);
  flush();
  return len;
}

void UpstreamExchange::flush() {
  if (sink_ == nullptr || writing_ || pending_.empty()) return;
  writing_ = true;
  writeBuffer_.swap(pending_);
  pending_.clear();
  // A caller that stops reading must not hold the exchange (and its connection) for ever.
  auto stalled = transport_->loop().timer().afterDelay(timeoutSeconds_ * kj::SECONDS).then([]() {
    return kj::Promise<void>(KJ_EXCEPTION(DISCONNECTED, "the caller stopped reading the answer"));
  });
  tasks_.add(sink_->write(writeBuffer_.data(), writeBuffer_.size())
                 .exclusiveJoin(kj::mv(stalled))
                 .then([this]() { written(false); }, [this](kj::Exception&&) { written(true); }));
}

void UpstreamExchange::written(bool failed) {
  writing_ = false;
  if (failed) sinkFailed_ = true;
  if (!failed) flush();
  if (pausedForCaller_ && (failed || pending_.size() < kMaxPendingAnswer)) {
    pausedForCaller_ = false;
    unpauseLater();
  }
  finishPumpIfDone();
}

// The streamed body: what the caller has sent so far, else a pause until more arrives.
size_t UpstreamExchange::read(char* data, size_t len) {
  if (readFailed_) return CURL_READFUNC_ABORT;
  if (readOffset_ < readLength_) {
    size_t n = std::min(len, readLength_ - readOffset_);
    std::memcpy(data, readBuffer_.data() + readOffset_, n);
    readOffset_ += n;
    return n;
  }
  if (readEof_) return 0;
  if (!reading_) {
    reading_ = true;
    tasks_.add(request_.streamBody->tryRead(readBuffer_.data(), 1, readBuffer_.size())
                   .then(
                       [this](size_t got) {
                         reading_ = false;
                         readOffset_ = 0;
                         readLength_ = got;
                         if (got == 0) readEof_ = true;
                         unpauseLater();
                       },
                       [this](kj::Exception&&) {
                         reading_ = false;
                         readFailed_ = true;
                         unpauseLater();
                       }));
  }
  return CURL_READFUNC_PAUSE;
}

// curl may call back into this object from curl_easy_pause(), so unpausing happens in a task of
// its own, never inside the continuation that noticed the change.
void UpstreamExchange::unpauseLater() {
  if (unpauseQueued_ || finished_ || !added_) return;
  unpauseQueued_ = true;
  tasks_.add(kj::evalLater([this]() {
    unpauseQueued_ = false;
    if (finished_) return;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
    transport_->loop().Wake();
  }));
}

void UpstreamExchange::done(CURLcode result) {
  finished_ = true;
  result_ = result;
  if (!headDone_) {
    if (headFulfiller_) {
      HeadResult r;
      r.error = failure(result);
      r.routeFailure = routeToBlame(result);
      headFulfiller_->fulfill(kj::mv(r));
    }
    return;
  }
  finishPumpIfDone();
}

void UpstreamExchange::finishPumpIfDone() {
  if (!finished_ || writing_ || !pumpFulfiller_ || !pumpFulfiller_->isWaiting()) return;
  if (!pending_.empty() && !sinkFailed_) return;
  if (sinkFailed_) {
    pumpFulfiller_->fulfill(common::Error("writing the answer to the caller failed"));
  } else if (result_ != CURLE_OK) {
    pumpFulfiller_->fulfill(failure(result_));
  } else {
    pumpFulfiller_->fulfill(std::nullopt);
  }
}

// Only dial, TLS, connection and upstream timeout failures say something about the route. A
// transfer that never left the queue for a connection, or that timed out while it waited for the
// caller's body, does not.
bool UpstreamExchange::routeToBlame(CURLcode result) const {
  if (!IsRouteFailure(result) || readFailed_) return false;
  if (result != CURLE_OPERATION_TIMEDOUT) return true;
  if (!dialled_ && !connected_) return false;
  return !reading_;
}

common::Error UpstreamExchange::failure(CURLcode result) const {
  std::string text =
      errorBuffer_[0] != '\0' ? std::string(errorBuffer_) : curl_easy_strerror(result);
  if (readFailed_) return common::Error("reading the request body failed: " + text);
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port);
  std::string dialled =
      (ip != nullptr && *ip != '\0') ? std::string(ip) + ":" + std::to_string(port) : "";
  if (dialled.empty() && transport_->proxy()) dialled = transport_->proxy()->url;
  if (!IsRouteFailure(result)) return common::Error(text);
  return ingress::TransportError(text, dialled);
}

}  // namespace hollis::proxy
