/*
 * An HTTP transport over libcurl with a bounded pool of slots, each an easy handle plus its own
 * multi handle that caches at most one connection. Send checks the header fields, then takes a
 * slot within a single overall deadline. It configures the easy handle for the request and runs
 * the multi loop while watching the stop token. It then returns the slot and turns the outcome
 * into Go-style error text. A reaper thread started by the constructor closes slots that stay idle
 * past idleTimeout. Acquire, Release and ReapIdle share idle_ and slots_ under mu_ and wake each
 * other through cv_.
 */
#include "brantle/platformclient/curl_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/http/header_check.h"

namespace brantle::platformclient {
namespace {

using common::Error;
using common::Result;
using Clock = std::chrono::steady_clock;

// libcurl's global init must run once per process, before any handle is created. Every constructor
// calls this, so the first one does the work.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// For a non-empty list, curl_slist_append returns the same head. Releasing first stops reset from
// freeing the list it is keeping. On failure the old list stays owned and the caller sees false.
bool Append(SlistPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// What one transfer collects.
struct Exchange {
  // Filled by OnHeader and OnBody while the transfer runs. Send owns it on its stack, and the
  // callbacks reach it through a pointer.
  HttpResponse response;
  std::size_t maxBody = 0;
  // When set, body bytes are acknowledged but never stored.
  bool discardBody = false;
  // Set when the body exceeds maxBody. Send then reports the size instead of libcurl's generic
  // write error.
  bool tooLarge = false;
};

// The length the answer announces, when it does.
std::optional<std::size_t> AnnouncedLength(const HttpResponse& response) {
  const std::string text = response.header.Get("Content-Length");
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Anything but a complete decimal number counts as unannounced. "12abc", "-1" and an empty value
  // all give nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// libcurl calls this once per received chunk. Returning fewer bytes than given aborts the
// transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  if (ex->discardBody) return n;
  // The check runs only on the first chunk, when the headers are known. An announced length above
  // the cap fails before any byte is stored.
  if (ex->response.body.empty()) {
    // Taken whole at once rather than grown (and copied) step by step.
    const auto announced = AnnouncedLength(ex->response);
    if (announced && *announced > ex->maxBody) {
      ex->tooLarge = true;
      return 0;
    }
    if (announced) ex->response.body.reserve(*announced);
  }
  // body.size() never exceeds maxBody, so the subtraction cannot wrap. For example, with maxBody
  // 10 and 8 bytes held, a 5-byte chunk exceeds the 2 left and ends the transfer.
  if (n > ex->maxBody - ex->response.body.size()) {
    // Taking less than offered makes libcurl end the transfer.
    ex->tooLarge = true;
    return 0;
  }
  ex->response.body.append(data, n);
  return n;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using BodyFilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Feeds the upload from the open file. A short count of zero means end of file unless the stream
// reports an error, in which case libcurl is told to abort.
size_t OnReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* file = static_cast<std::FILE*>(user);
  size_t n = std::fread(buffer, 1, size * count, file);
  if (n == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
  return n;
}

// Sends `request.bodyFile` as the body, read as libcurl asks for it, with its size announced.
common::Status StreamBodyFrom(CURL* easy, const HttpRequest& request, BodyFilePtr& file) {
  // The "e" mode flag asks glibc to open the file close-on-exec. The file is owned by the caller's
  // pointer, so it stays open until Send returns.
  file.reset(std::fopen(request.bodyFile.c_str(), "rbe"));
  if (!file) return Error("open " + request.bodyFile + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(::fileno(file.get()), &st) != 0) {
    return Error("stat " + request.bodyFile + ": " + std::strerror(errno));
  }
  // The size is announced up front so libcurl does not fall back to chunked encoding. The custom
  // method keeps the request's verb, because an upload otherwise goes out as PUT.
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &OnReadBody);
  curl_easy_setopt(easy, CURLOPT_READDATA, file.get());
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  return common::Status::Ok();
}

// Called once per header line, including the status line and the blank line that ends the headers.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Clearing the header on every status line means only the final response's headers remain, after
  // any 1xx or proxy answers.
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx answer came before it): start over.
    auto& r = ex->response;
    r.header = {};
    size_t sp = line.find(' ');
    r.proto = std::string(line.substr(0, sp));
    // For "HTTP/1.1 200 OK", proto becomes "HTTP/1.1" and status becomes "200 OK". A line with no
    // space leaves status empty.
    r.status = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    while (!r.status.empty() && r.status.front() == ' ') r.status.erase(0, 1);
    return size * count;
  }
  size_t colon = line.find(':');
  // Skips the blank terminator, continuation lines and lines with an empty name.
  if (colon == std::string_view::npos || colon == 0) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->response.header.Add(CanonicalHeaderKey(line.substr(0, colon)), value);
  return size * count;
}

std::string RequestPrefix(const HttpRequest& r) {
  // Go's wording, e.g. Put "https://host/path": <reason>
  std::string method = r.method;
  // Keeps the first letter and lowercases the rest, so "PUT" becomes "Put" and "DELETE" becomes
  // "Delete".
  for (size_t i = 1; i < method.size(); ++i) {
    if (method[i] >= 'A' && method[i] <= 'Z') method[i] = static_cast<char>(method[i] - 'A' + 'a');
  }
  return fmt::format("{} \"{}\": ", method, r.url);
}

}  // namespace

struct CurlTransport::Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Clock::time_point idleSince{};
};

void CurlTransport::SlotDeleter::operator()(Slot* s) const {
  // The multi handle is cleaned up first, because that is where the slot's cached connection
  // lives.
  if (s->multi != nullptr) curl_multi_cleanup(s->multi);  // closes the kept connection
  if (s->easy != nullptr) curl_easy_cleanup(s->easy);
  delete s;
}

CurlTransport::CurlTransport(CurlTransportConfig config) : config_(std::move(config)) {
  GlobalInitOnce();
  // The reaper runs for the whole lifetime of the transport and uses this object's pool state.
  reaper_ = std::jthread([this](std::stop_token stop) { ReapIdle(stop); });
}

CurlTransport::~CurlTransport() {
  // The reaper must stop before idle_, mu_ and cv_ are destroyed, because it waits on and touches
  // them.
  reaper_.request_stop();
  if (reaper_.joinable()) reaper_.join();
}

size_t CurlTransport::IdleSlots() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

Result<CurlTransport::SlotPtr> CurlTransport::Acquire(Clock::time_point deadline,
                                                      std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The wait ends when an idle slot exists, a new slot may be created, the deadline passes, or a
  // stop is requested.
  bool ready = cv_.wait_until(lock, stop, deadline,
                              [this] { return !idle_.empty() || slots_ < config_.maxConnections; });
  // Cancellation is checked first, so it wins even when a slot has just become free.
  if (stop.stop_requested()) return Error("context canceled");
  if (!ready) return Error("timeout awaiting a free connection");
  if (!idle_.empty()) {
    SlotPtr slot = std::move(idle_.back());  // the most recently used connection is the warmest
    idle_.pop_back();
    return slot;
  }
  // The count is raised while still holding the lock, so concurrent callers cannot pass
  // maxConnections. The handles are then built outside it.
  ++slots_;
  lock.unlock();
  SlotPtr slot(new Slot);
  slot->easy = curl_easy_init();
  slot->multi = curl_multi_init();
  // On failure the reserved count is given back, and waiters are woken so one of them can try
  // instead.
  if (slot->easy == nullptr || slot->multi == nullptr) {
    slot.reset();
    std::lock_guard relock(mu_);
    --slots_;
    cv_.notify_all();
    return Error("cannot create an HTTP handle");
  }
  // With one cached connection per multi handle, each slot maps to at most one live connection.
  curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, 1L);
  return slot;
}

void CurlTransport::Release(SlotPtr slot) {
  std::lock_guard lock(mu_);
  // The reaper measures idleness from this stamp.
  slot->idleSince = Clock::now();
  idle_.push_back(std::move(slot));
  // Wakes both waiting Acquire calls and a reaper sleeping on an empty pool.
  cv_.notify_all();
}

void CurlTransport::ReapIdle(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (idle_.empty()) {
      cv_.wait(lock, stop, [this] { return !idle_.empty(); });
      continue;
    }
    // Only the slot idle longest can be the next to expire, so it alone decides how long to sleep.
    auto oldest = std::min_element(idle_.begin(), idle_.end(), [](const auto& a, const auto& b) {
      return a->idleSince < b->idleSince;
    });
    Clock::time_point expiry = (*oldest)->idleSince + config_.idleTimeout;
    if (Clock::now() < expiry) {
      // The predicate is always false, so notifications do not end this wait; only the expiry time
      // or a stop does. If the oldest slot was taken meanwhile, the loop simply recomputes after
      // waking.
      cv_.wait_until(lock, stop, expiry, [] { return false; });
      continue;
    }
    SlotPtr expired = std::move(*oldest);
    idle_.erase(oldest);
    --slots_;
    cv_.notify_all();
    // The slot is closed after the lock is dropped, so its cleanup does not hold up Acquire and
    // Release.
    lock.unlock();
    expired.reset();
    lock.lock();
  }
}

Result<HttpResponse> CurlTransport::Send(const HttpRequest& request, std::stop_token stop) {
  const std::string prefix = RequestPrefix(request);
  // libcurl sends header lines as given: a line break in a value would add headers of its own.
  if (auto st = common::http::CheckHeaderFields(request.header); !st) {
    return Error(prefix + st.error().message());
  }
  // One deadline covers both the wait for a slot and the transfer itself.
  const Clock::time_point deadline = Clock::now() + config_.totalTimeout;
  auto slotOr = Acquire(deadline, stop);
  if (!slotOr) return Error(prefix + slotOr.error().message());
  SlotPtr slot = std::move(*slotOr);
  CURL* easy = slot->easy;
  // Reset clears the previous request's options and callbacks but keeps the slot's cached
  // connection.
  curl_easy_reset(easy);

  // The callbacks point at this stack object. It must stay valid until the handle leaves the multi
  // handle below.
  Exchange ex;
  ex.maxBody = config_.maxResponseBytes;
  ex.discardBody = request.discardBody;
  BodyFilePtr bodyFile;
  char errbuf[CURL_ERROR_SIZE] = {};
  SlistPtr headers;
  bool hasContentType = false;
  bool listOk = true;
  for (const auto& [name, value] : request.header.entries()) {
    if (common::http::EqualsIgnoreCase(name, "Content-Type")) hasContentType = true;
    // "Name;" sends a header with an empty value; "Name:" would drop it.
    listOk &= Append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl's own defaults that the platform does not expect.
  listOk &= Append(headers, "Accept:");
  listOk &= Append(headers, "Expect:");
  // An explicit Content-Type from the request is kept. Only libcurl's default is removed.
  if (!hasContentType) listOk &= Append(headers, "Content-Type:");
  // Every early return gives the slot back, or the pool would shrink for good.
  if (!listOk) {
    Release(std::move(slot));
    return Error(prefix + "out of memory");
  }

  // This is what is left of the overall deadline after waiting for a slot.
  long remainingMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // A timeout of 0 means no timeout in libcurl. A deadline already reached is therefore sent as 1
  // ms, not 0.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(1L, remainingMs));
  // A cached connection idle longer than the pool's idle timeout is not reused, which matches what
  // the reaper does.
  curl_easy_setopt(
      easy, CURLOPT_MAXAGE_CONN,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(config_.idleTimeout).count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty no-proxy list keeps libcurl from reading NO_PROXY from the environment; an empty
  // proxy from reading http_proxy and friends.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (config_.options.proxy) {
    const ProxySettings& p = *config_.options.proxy;
    curl_easy_setopt(easy, CURLOPT_PROXY, p.url.c_str());
    if (p.hasUserInfo) {
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, p.user.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, p.password.c_str());
    }
    // Keeps the proxy's CONNECT reply out of the header callback.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  } else {
    // An empty proxy string turns proxying off, including any proxy set in the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }
  // The method decides how the body is sent: a bodyless GET, a HEAD without a response body, an
  // upload streamed from a file, or an in-memory body.
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!request.bodyFile.empty()) {
    auto streamed = StreamBodyFrom(easy, request, bodyFile);
    if (!streamed) {
      Release(std::move(slot));
      return Error(prefix + streamed.error().message());
    }
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    // POSTFIELDS points into request.body without copying it, so the request must outlive the
    // transfer, which it does because Send blocks until the transfer ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // The list is owned by headers and lives until Send returns. The pointer is cleared again before
  // the slot goes back.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);

  CURLM* multi = slot->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    Release(std::move(slot));
    return Error(prefix + "cannot start the request");
  }
  bool cancelled = false;
  CURLMcode mc = CURLM_OK;
  {
    // The callback interrupts curl_multi_poll, so a stop is noticed at once instead of after up to
    // a second.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (true) {
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      // Waits up to 1000 ms for socket activity before the loop checks the stop token again.
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
  }
  CURLcode result = CURLE_OK;
  bool finished = false;
  int queued = 0;
  // Drains every queued message. Only the DONE message for this easy handle carries the transfer's
  // result.
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      result = msg->data.result;
      finished = true;
    }
  }
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  // Removing an unfinished transfer closes its connection; a finished one stays cached.
  curl_multi_remove_handle(multi, easy);
  // errbuf and the header list die with this call, but the easy handle stays in the pool. The next
  // request must not see dangling pointers.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  Release(std::move(slot));

  // Checks run in this order: cancellation, loop failure, missing result, oversize body, then
  // libcurl's own error. tooLarge comes before the result because a refused write also shows up as
  // a libcurl error.
  if (cancelled) return Error(prefix + "context canceled");
  if (mc != CURLM_OK) return Error(prefix + curl_multi_strerror(mc));
  if (!finished) return Error(prefix + "transfer ended without a result");
  if (ex.tooLarge) {
    return Error(prefix +
                 fmt::format("response body larger than {} bytes", config_.maxResponseBytes));
  }
  if (result != CURLE_OK) {
    // The error buffer holds the more specific text. The generic text for the code is used only
    // when the buffer is empty.
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
    return Error(prefix + reason);
  }
  ex.response.statusCode = static_cast<int>(code);
  // A response with no status line seen still gets the numeric code as its status text.
  if (ex.response.status.empty()) ex.response.status = std::to_string(code);
  return std::move(ex.response);
}

// Only the transport options are taken from the caller. Pool size, timeouts and the body cap keep
// the defaults of CurlTransportConfig.
std::shared_ptr<HttpTransport> NewCurlTransport(const TransportOptions& options) {
  CurlTransportConfig config;
  config.options = options;
  return std::make_shared<CurlTransport>(std::move(config));
}

}  // namespace brantle::platformclient
