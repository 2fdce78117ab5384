/*
 * Proxies callers' requests to the platform over HTTPS and records figures for each request.
 * request() wraps handle(), which fills an Exchange with the caller's component, type and method
 * and answers bad URLs or headers itself. It then either streams the body or first reads it whole:
 * always for API hosts, which need a signed body, and for storage bodies when they are short and
 * of known length. send() signs the headers, picks a transport and server under a mutex, updates
 * the target URL and starts an UpstreamExchange; relay() copies the head to the caller and pumps
 * the body. The heap Exchange is attached to each returned promise, and its destructor gives back
 * held body bytes and records latency and count once per request, however the request ended.
 */
#include <kj/debug.h>

#include <chrono>
#include <mutex>
#include <set>

#include "common/credentials/local_credential_loader.h"
#include "common/log/log_value.h"
#include "common/log/logger.h"
#include "common/settings.h"
#include "hollis/ingress/conf_monitor.h"
#include "hollis/ingress/https_url.h"
#include "hollis/ingress/transport_manager.h"
#include "hollis/proxy/plain_answer.h"
#include "hollis/proxy/proxy_handler.h"
#include "hollis/proxy/request_headers.h"
#include "hollis/proxy/request_info.h"
#include "hollis/proxy/request_target.h"
#include "hollis/proxy/request_transformer.h"
#include "hollis/proxy/upstream_exchange.h"
#include "hollis/proxy/whole_body.h"
#include "hollis/proxydiscovery/provider.h"

namespace hollis::proxy {
namespace {

// Metric group for every counter and sample below.
constexpr char kGroup[] = "connectivity_metrics";
// Storage bodies of known length up to 64 KiB are read whole before sending.
constexpr uint64_t kWholeStorageBodyBytes = 64 * 1024;

// Returns the first header whose name matches case-insensitively, or an empty string, so an absent
// header and an empty value look the same.
std::string Header(const kj::HttpHeaders& headers, kj::StringPtr name) {
  std::string out;
  bool found = false;
  headers.forEach([&](kj::StringPtr n, kj::StringPtr v) {
    if (!found && common::http::EqualsIgnoreCase(std::string_view(n.begin(), n.size()),
                                                 std::string_view(name.begin(), name.size()))) {
      out.assign(v.begin(), v.size());
      found = true;
    }
  });
  return out;
}

// Flags any byte below 0x20 or DEL, such as CR, LF, tab or NUL.
bool HasControl(kj::StringPtr s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A value a component chooses, as it goes into log lines and metric tags: bounded in length and
// unable to break a line.
constexpr size_t kMaxComponentValue = 128;
// A 200-byte value is cut to its first 128 bytes before LogValue formats it.
std::string Bounded(std::string value) {
  if (value.size() > kMaxComponentValue) value.resize(kMaxComponentValue);
  return common::log::LogValue(value);
}

// Distinct "component" tags over the process's life (the components are a handful); requests naming
// further components are counted under kOtherComponent.
constexpr size_t kMaxComponentTags = 64;
constexpr char kOtherComponent[] = "other";

class PlatformProxyHandler;

// Methods whose request is framed even without a body: servers may refuse them unframed (411).
bool CarriesBody(const std::string& method) {
  // Compares the method's text form, as stored in RequestInfo.Method, such as "PUT".
  return method == "PUT" || method == "POST" || method == "PATCH";
}

// Whether the caller sends a body: framing headers say so; without them (in-process callers) a
// known non-zero length, or an unknown length on a method that carries one.
bool HasBody(kj::HttpMethod method, const kj::HttpHeaders& headers, kj::AsyncInputStream& body) {
  // Transfer-Encoding always means a body. A Content-Length of "0" means none, and any other
  // value, such as "12", means one. Only without either header do the stream's length and then the
  // method decide.
  if (headers.get(kj::HttpHeaderId::TRANSFER_ENCODING) != nullptr) return true;
  KJ_IF_MAYBE (cl, headers.get(kj::HttpHeaderId::CONTENT_LENGTH)) {
    return *cl != "0";
  }
  KJ_IF_MAYBE (length, body.tryGetLength()) {
    return *length > 0;
  }
  return method == kj::HttpMethod::PUT || method == kj::HttpMethod::POST ||
         method == kj::HttpMethod::PATCH;
}

// One request's bookkeeping; its end (however the request ends) records the request figures.
struct Exchange {
  // Used by the destructor, so the handler must outlive every Exchange.
  PlatformProxyHandler* handler;
  std::chrono::steady_clock::time_point start;
  RequestInfo info;
  std::optional<bool> newCell;  // set when the target URL was updated
  bool hasBody = false;
  uint64_t heldBodyBytes = 0;  // taken from the handler's budget of bodies held whole
  // Kept here so that relay() and the destructor can reach the transfer started in send().
  std::unique_ptr<UpstreamExchange> upstream;
  kj::Own<kj::AsyncOutputStream> downstream;
  ~Exchange();
};

class PlatformProxyHandler final : public ProxyHandler {
 public:
  PlatformProxyHandler(const common::layout::HollisPathConfig& paths,
                       const common::layout::AllConfig& config, const kj::HttpHeaderTable& table,
                       kj::UnixEventPort& port, kj::Network& network, kj::Timer& timer,
                       std::unique_ptr<ingress::TlsClient> tls,
                       std::shared_ptr<registry::Registry> core, ProxyHandlerOptions options,
                       std::string clientId)
      : table_(table),
        timer_(timer),
        tls_(std::move(tls)),
        registry_(std::move(core)),
        options_(std::move(options)),
        clientId_(std::move(clientId)),
        headerService_(NewHeaderService(
            std::make_shared<common::credentials::LocalCredentialLoader>(paths.CertFolder),
            clientId_, options_.domain)),
        provider_(paths.ProxyConfigFile),
        systemProxy_(&provider_, [&config]() { return config.GetIngressAPIServerName(); }),
        selector_(ingress::ServerSelector::Settings{
                      .smartSocketFile = paths.SmartSocketFile,
                      .agentConfigFile = paths.AgentConfigFilePath,
                      .domain = options_.domain,
                      .region = [&config]() { return config.GetRegion(); },
                      .clientId = [&config]() { return config.GetClientID(); },
                  },
                  &systemProxy_),
        manager_(selector_, ingress::TransportContext{network, timer, *tls_, table}),
        monitor_(selector_, {paths.SmartSocketFile, paths.AgentConfigFilePath}, port) {}

  common::Status StartConfMonitor() override { return monitor_.Start(); }

  // Shares the transport choice with send(): the manager is asked for the best transport given the
  // current one, and the pick is stored under the lock. The environment for the chosen server is
  // then read outside the lock.
  common::Result<ingress::CurrentEnvironment> GetEnv() override {
    ingress::ServerHandle server;
    {
      std::lock_guard lock(transportMtx_);
      auto choice = manager_.GetBestTransport(transport_);
      transport_ = choice.transport;
      transportServer_ = choice.server;
      server = transportServer_;
    }
    return selector_.GetEnv(server);
  }

  kj::Promise<void> request(kj::HttpMethod method, kj::StringPtr url,
                            const kj::HttpHeaders& headers, kj::AsyncInputStream& requestBody,
                            Response& response) override {
    // Logs why the request ended, then rethrows, so the HTTP server still sees the failure.
    return handle(method, url, headers, requestBody, response)
        .catch_([](kj::Exception&& e) -> kj::Promise<void> {
          common::log::Log(std::string("proxy request ended: ") + e.getDescription().cStr());
          return kj::mv(e);
        });
  }

  // The host a request names and the HTTPS URL built for it.
  common::Result<std::pair<std::string, std::string>> PlatformUrl(kj::StringPtr url,
                                                                  const kj::HttpHeaders& headers) {
    // Stays empty when there is no Host header, and ParseRequestTarget then gets nullopt.
    std::optional<std::string_view> hostHeader;
    KJ_IF_MAYBE (host, headers.get(kj::HttpHeaderId::HOST)) {
      hostHeader = std::string_view(host->begin(), host->size());
    }
    // Control characters are refused before any parsing.
    if (HasControl(url)) return common::Error("invalid request target");
    auto target = ParseRequestTarget(std::string_view(url.begin(), url.size()), hostHeader);
    if (!target) return target.error();
    auto built = HttpsUrl(*target, clientId_);
    if (!built) return built.error();
    // The pair holds the host first and the built URL second.
    return std::make_pair(target->host, std::move(*built));
  }

  kj::Promise<void> handle(kj::HttpMethod method, kj::StringPtr url, const kj::HttpHeaders& headers,
                           kj::AsyncInputStream& requestBody, Response& response) {
    // On the heap so its address stays fixed: later continuations hold references to it. Each
    // return attaches it, so it lives until the request's promise ends.
    auto ex = kj::heap<Exchange>();
    ex->handler = this;
    ex->start = std::chrono::steady_clock::now();
    ex->info.ComponentID = Bounded(Header(headers, "Component-ID"));
    ex->info.Type = Bounded(Header(headers, "Type"));
    ex->info.Method = kj::str(method).cStr();
    // Decided before anything is read, from the headers and the stream's length.
    ex->hasBody = HasBody(method, headers, requestBody);
    Exchange& x = *ex;

    // An empty URL is answered 400 with kUrlNil.
    if (url.size() == 0) {
      return fail(x, response, "invalid request URL", 400, kUrlNil).attach(kj::mv(ex));
    }
    x.info.RequestURL = std::string(url.cStr());
    auto endToEnd = EndToEndRequestHeaders(headers);
    if (!endToEnd) {
      return fail(x, response, "Request transform: " + endToEnd.error().message(), 400,
                  kTransformFailed)
          .attach(kj::mv(ex));
    }
    auto httpsUrl = PlatformUrl(url, headers);
    if (!httpsUrl) {
      return fail(x, response, "Request transform: " + httpsUrl.error().message(), 400,
                  kTransformFailed)
          .attach(kj::mv(ex));
    }
    common::signing::OutgoingRequest out{
        .url = std::move(httpsUrl->second),
        .host = std::move(httpsUrl->first),
        .headers = std::move(*endToEnd),
        .body = std::nullopt,
    };
    // The storage path. For example, a known 10 000-byte body is read whole with limit 10000,
    // while a 100 000-byte body, or one of unknown length, is streamed.
    if (!IsApiHost(out.host, options_.domain)) {
      // Storage bodies stream, but one that fits a read buffer is taken whole first: it saves
      // pausing the upstream transfer while the body arrives.
      KJ_IF_MAYBE (length, requestBody.tryGetLength()) {
        if (x.hasBody && *length <= kWholeStorageBodyBytes) {
          // The limit is the known length itself.
          return readWhole(x, std::move(out), requestBody, response, *length).attach(kj::mv(ex));
        }
      }
      return send(x, std::move(out), requestBody, response).attach(kj::mv(ex));
    }
    // A signed body must be whole: held in memory up to a generous cap.
    KJ_IF_MAYBE (length, requestBody.tryGetLength()) {
      // An API-host body of known length over the cap is refused with 413 before any of it is
      // read; a body of unknown length meets the same cap inside ReadWholeBody.
      if (*length > options_.maxSignedBodyBytes) {
        return fail(x, response, "Request transform: request body too large", 413, kTooLarge)
            .attach(kj::mv(ex));
      }
    }
    return readWhole(x, std::move(out), requestBody, response, options_.maxSignedBodyBytes)
        .attach(kj::mv(ex));
  }

  // Reads the body whole into `out` and sends it; a body above `limit` is refused with 413.
  kj::Promise<void> readWhole(Exchange& x, common::signing::OutgoingRequest out,
                              kj::AsyncInputStream& requestBody, Response& response,
                              uint64_t limit) {
    // Reads with the shared body budget and the request timeout; the outcome decides the answer.
    return ReadWholeBody(requestBody, limit, bodyBudget_, timer_,
                         options_.requestTimeoutSeconds * kj::SECONDS)
        .then([this, &x, &response, &requestBody,
               out = std::move(out)](WholeBody body) mutable -> kj::Promise<void> {
          switch (body.outcome) {
            case WholeBody::Outcome::kTooLarge:
              return fail(x, response, "Request transform: request body too large", 413, kTooLarge);
            case WholeBody::Outcome::kOverBudget:
              return fail(x, response,
                          "Request transform: request bodies held at once exceed their budget", 413,
                          kTooLarge);
            case WholeBody::Outcome::kUnreadable:
              return fail(x, response, "Request transform: " + body.error, 400, kTransformFailed);
            case WholeBody::Outcome::kRead:
              break;
          }
          // Stored so the Exchange's destructor gives the same count back to bodyBudget_; on the
          // failing outcomes it stays 0.
          x.heldBodyBytes = body.bytes.size();
          out.body = std::move(body.bytes);
          return send(x, std::move(out), requestBody, response);
        });
  }

  // Called by every Exchange's destructor; 0 bytes are given back when no body was held.
  void ReleaseBody(uint64_t bytes) { bodyBudget_.Give(bytes); }

  // Latency is in milliseconds since handle() began. The tags are the status code and the
  // component tag, plus new_cell_enabled only when the target URL was updated.
  void RecordEnd(const Exchange& x) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - x.start)
                       .count();
    registry::Tags tags{{"status_code", std::to_string(x.info.StatusCode)},
                        {"component", componentTag(x.info.ComponentID)}};
    if (x.newCell) tags["new_cell_enabled"] = *x.newCell ? "true" : "false";
    registry_->AddSample("request_latency_ms", elapsed, kGroup, tags);
    registry_->IncrCounter("request_count", 1, kGroup, tags);
  }

 private:
  // Holds at most 64 distinct components. Once 64 are held, a new one counts as "other", while
  // components already held keep their own tag. The returned reference stays valid because
  // std::set elements never move. No lock is taken: loop thread only.
  const std::string& componentTag(const std::string& component) {
    static const std::string other = kOtherComponent;
    if (componentTags_.size() >= kMaxComponentTags && componentTags_.count(component) == 0) {
      return other;
    }
    return *componentTags_.insert(component).first;
  }

  kj::Promise<void> fail(Exchange& x, Response& response, std::string error, unsigned status,
                         const char* text) {
    // Records the error and status for the log line and RecordEnd, counts communicator_errors,
    // then answers the caller with plain text.
    x.info.Error = std::move(error);
    x.info.StatusCode = static_cast<int>(status);
    common::log::Log("[Request Failure] " + x.info.String());
    registry_->IncrCounter(
        "communicator_errors", 1, kGroup,
        {{"status_code", std::to_string(status)}, {"component", componentTag(x.info.ComponentID)}});
    return AnswerText(response, table_, status, text);
  }

  // Where the request goes and what its head names, from the URL it was signed for.
  common::Result<UpstreamRequest> UpstreamRequestFor(const std::string& url) const {
    // A URL that does not parse makes send() refuse the request with 400.
    auto parsed = ingress::ParseHttpsUrl(url);
    if (!parsed) return parsed.error();
    UpstreamRequest up;
    up.target.host = parsed->host;
    up.target.port = ingress::PortNumber(*parsed);
    // TLS is used unless a plain test upstream is set, in which case the connection goes to that
    // address instead.
    up.target.tls = options_.plainHttpUpstreamForTests.empty();
    up.target.connectTo = options_.plainHttpUpstreamForTests;
    // As HTTP clients do, the scheme's own port is not named.
    uint16_t ownPort = parsed->scheme == "https" ? 443 : 80;
    // For example, https on 443 gives "host", while https on 8443 gives "host:8443".
    up.hostHeader = ingress::PortNumber(*parsed) == ownPort
                        ? parsed->host
                        : parsed->host + ":" + std::to_string(ingress::PortNumber(*parsed));
    up.requestTarget = ingress::OriginForm(*parsed);
    return up;
  }

  kj::Promise<void> send(Exchange& x, common::signing::OutgoingRequest out,
                         kj::AsyncInputStream& requestBody, Response& response) {
    // Signs the outgoing headers; a failure is answered 400.
    if (auto st = headerService_->SetAll(out); !st) {
      return fail(x, response, "Request transform: " + st.error().message(), 400, kTransformFailed);
    }
    // Taken from the signed headers for the log line.
    x.info.MessageID = out.headers.Get("Message-ID");
    x.info.RequestURL = out.url;

    std::shared_ptr<ingress::Transport> transport;
    ingress::ServerHandle server;
    std::optional<common::Error> transportError;
    {
      // Transport and server are taken together, so a failure is charged to what was used.
      std::lock_guard lock(transportMtx_);
      // Same choice-and-store step as GetEnv; the local copies are what this request uses after
      // the lock is released.
      auto choice = manager_.GetBestTransport(transport_);
      transport_ = choice.transport;
      transportServer_ = choice.server;
      transport = transport_;
      server = transportServer_;
      transportError = choice.error;
    }
    // The server is logged even when no transport could be had.
    if (server) x.info.Transport = server->server.URL;
    if (!transport) {
      std::string why = transportError ? transportError->message() : "no transport";
      return fail(x, response, "Transport: " + why, 504, kUnavailable);
    }

    std::string target = out.url;
    // A failed update only logs a warning, and the URL that was signed is used as it is.
    if (auto updated = manager_.UpdateTargetUrl(out.url); updated) {
      target = updated->first;
      x.newCell = updated->second;
    } else {
      common::log::Log("WARNING: Unable to update target URL. Error:  " +
                       updated.error().message());
    }
    x.info.RequestURL = target;
    // Nothing signed leaves for a host other than the one the headers were made for.
    auto up = UpstreamRequestFor(target);
    // The final target must be the signed host or its new-cell host; anything else is refused with
    // 400.
    if (!up || (up->target.host != out.host &&
                up->target.host != ingress::NewCellHost(out.host, options_.domain))) {
      return fail(x, response, "Request transform: invalid request target", 400, kTransformFailed);
    }
    up->method = x.info.Method;
    for (const auto& [name, value] : out.headers.entries()) up->headers.emplace_back(name, value);
    // A body read whole is sent if the caller sent one, if it is non-empty, or if the method
    // carries a body. An API-host GET without a body therefore reads "" and sends nothing.
    if (out.body) {
      if (x.hasBody || !out.body->empty() || CarriesBody(x.info.Method)) {
        up->memoryBody = std::move(out.body);
      }
    } else if (!x.hasBody && CarriesBody(x.info.Method)) {
      // PUT, POST or PATCH without a caller body still send an empty framed body.
      up->memoryBody = std::string();  // framed as "Content-Length: 0"
    } else if (x.hasBody) {
      // Streamed straight from the caller; the length is passed on when it is known.
      up->streamBody = &requestBody;
      KJ_IF_MAYBE (length, requestBody.tryGetLength()) {
        up->streamLength = *length;
      }
    }
    x.upstream = std::make_unique<UpstreamExchange>(transport, std::move(*up),
                                                    options_.requestTimeoutSeconds);
    // server is captured by value, so a failure is charged to the server that was actually used.
    return x.upstream->Start().then([this, &x, &response, server](HeadResult r) {
      if (!r.head) return sendFailed(x, response, server, r);
      return relay(x, response, *r.head);
    });
  }

  kj::Promise<void> sendFailed(Exchange& x, Response& response, const ingress::ServerHandle& server,
                               const HeadResult& r) {
    const common::Error& err = *r.error;
    // Only a route failure reports the server to the manager; other errors leave it alone.
    if (r.routeFailure) {
      manager_.ServerFailed(server);
    } else if (!err.Is(ingress::kTransportErrorId)) {
      common::log::Log(
          "Sending request to platform failed with no TransportError. We have no transport "
          "information so can not fail the bad server.");
    }
    x.info.Error = "Client.Do: " + err.message();
    x.info.StatusCode = 500;
    common::log::Log("[Request Failure] " + x.info.String());
    registry::Tags tags{{"status_code", "500"}, {"component", componentTag(x.info.ComponentID)}};
    // Unlike RecordEnd, this tag is always present here, and "false" when the URL was never
    // updated.
    tags["new_cell_enabled"] = x.newCell.value_or(false) ? "true" : "false";
    registry_->IncrCounter("transport_errors", 1, kGroup, tags);
    return AnswerText(response, table_, 500, kUnreached);
  }

  kj::Promise<void> relay(Exchange& x, Response& response, const UpstreamHead& head) {
    // Kept so that RecordEnd tags the upstream's status.
    x.info.StatusCode = static_cast<int>(head.status);
    // The names and values stay in `head` (the exchange's) while send() writes the head.
    kj::HttpHeaders out(table_);
    kj::Maybe<uint64_t> size = nullptr;
    bool chunked = false;
    for (const auto& [name, value] : head.headers) {
      // A chunked answer is sent with no size, even when a Content-Length is also present.
      if (common::http::EqualsIgnoreCase(name, "Transfer-Encoding")) chunked = true;
      // Only headers that ForwardedToCaller accepts reach the caller.
      if (ForwardedToCaller(name))
        out.add(kj::StringPtr(name.c_str()), kj::StringPtr(value.c_str()));
    }
    if (head.contentLength && !chunked) size = *head.contentLength;
    // A copy attached to the promise, so the text outlives the send and the pump.
    auto statusText = kj::str(head.statusText);
    x.downstream = response.send(head.status, statusText, out, size);
    // On success the request is logged as done. A cut-off body is logged, the caller's stream is
    // broken, and the promise fails with DISCONNECTED.
    return x.upstream->PumpBody(*x.downstream)
        .then([this, &x](std::optional<common::Error> err) -> kj::Promise<void> {
          if (!err) {
            common::log::Log("[Request Success] " + x.info.String());
            return kj::READY_NOW;
          }
          x.info.Error = "answer cut off: " + err->message();
          common::log::Log("[Request Failure] " + x.info.String());
          BreakStream(kj::mv(x.downstream));
          return KJ_EXCEPTION(DISCONNECTED, "platform answer cut off", err->message());
        })
        .attach(kj::mv(statusText));
  }

  // Ends an answer so the caller cannot take it for complete: a write left unfinished makes the
  // HTTP server abort the body (no final chunk) and close the connection.
  static void BreakStream(kj::Own<kj::AsyncOutputStream> stream) {
    // The write's promise is dropped at the end of the block, which cancels the write and leaves
    // it unfinished.
    static const char kByte = 0;
    { auto cancelled = stream->write(&kByte, 1); }
  }

  const kj::HttpHeaderTable& table_;
  kj::Timer& timer_;
  std::unique_ptr<ingress::TlsClient> tls_;  // its kept TLS sessions serve every transport
  std::shared_ptr<registry::Registry> registry_;
  ProxyHandlerOptions options_;
  // Built from options_, which depends on options_ being declared earlier in the class.
  BodyBudget bodyBudget_{options_.maxHeldBodyBytes};
  std::string clientId_;
  // Built from clientId_ and options_.domain; both are declared before it.
  std::unique_ptr<common::signing::OrvHeaderService> headerService_;
  proxydiscovery::ProxyProvider provider_;
  // Each of these members is built from the ones declared before it (provider_, then systemProxy_,
  // selector_ and tls_), so their order must stay as it is.
  ingress::SystemProxy systemProxy_;
  ingress::ServerSelector selector_;
  ingress::TransportManagerImpl manager_;
  ingress::ConfMonitor monitor_;
  std::set<std::string> componentTags_;  // loop thread
  // Guards transport_ and transportServer_, which both GetEnv and send() read and replace.
  std::mutex transportMtx_;
  std::shared_ptr<ingress::Transport> transport_;
  ingress::ServerHandle transportServer_;
};

// Runs once per request, on success or failure alike, after the stream and the transfer are torn
// down.
Exchange::~Exchange() {
  // The answer stream goes before the upstream transfer it reads from.
  downstream = nullptr;
  upstream.reset();
  handler->ReleaseBody(heldBodyBytes);
  handler->RecordEnd(*this);
}

}  // namespace

common::Result<std::unique_ptr<ProxyHandler>> NewProxyHandler(
    const common::layout::HollisPathConfig& paths, const common::layout::AllConfig& config,
    const kj::HttpHeaderTable& headerTable, kj::UnixEventPort& port, kj::Network& network,
    kj::Timer& timer, std::shared_ptr<registry::Registry> coreRegistry,
    ProxyHandlerOptions options) {
  // Construction fails when the client ID cannot be read. An empty domain falls back to the
  // ingress domain, and a missing registry is replaced by a new one named "hollis".
  auto clientId = config.GetClientID();
  if (!clientId) {
    common::log::Log("HttpsUrlTransformer could not read ClientID: " + clientId.error().message());
    return clientId.error();
  }
  if (options.domain.empty()) options.domain = common::IngressDomain();
  if (!coreRegistry) coreRegistry = std::make_shared<registry::Registry>("hollis");
  auto tls = ingress::NewTlsClient({});
  if (!tls) return tls.error();
  return std::unique_ptr<ProxyHandler>(std::make_unique<PlatformProxyHandler>(
      paths, config, headerTable, port, network, timer, std::move(*tls), std::move(coreRegistry),
      std::move(options), *clientId));
}

}  // namespace hollis::proxy
