// The floor for hollis's proxying: kj::HttpServer on a unix socket forwarding every request as it
// came (method, target, end-to-end headers, body) to one HTTPS upstream over hollis's own
// connection machinery (TLS client, dialer, pool of kept connections), and relaying the answer.
// No signing, no logging, no metrics: what KJ and the connections cost, and nothing more.
#include <kj/async-io.h>
#include <kj/compat/http.h>
#include <kj/debug.h>

#include <iostream>
#include <string_view>

#include "common/http/header_map.h"
#include "hollis/ingress/connection_pool.h"
#include "hollis/ingress/dialer.h"
#include "hollis/ingress/tls_client.h"

namespace {

using hollis::ingress::ConnectionLease;
using hollis::ingress::ConnectionPool;
using hollis::ingress::DialTarget;

constexpr kj::Duration kExchangeTimeout = 60 * kj::SECONDS;

constexpr std::string_view kHopByHop[] = {"Connection",
                                          "Keep-Alive",
                                          "Proxy-Authenticate",
                                          "Proxy-Authorization",
                                          "Proxy-Connection",
                                          "TE",
                                          "Trailer",
                                          "Transfer-Encoding",
                                          "Upgrade",
                                          "Content-Length"};

// Whether the comma-separated `list` (a Connection value) names `name`.
bool Names(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (common::http::EqualsIgnoreCase(item, name)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// `in` without hop-by-hop headers and without what its Connection header names; framing is
// left to the HTTP library. The values stay `in`'s: it must outlive the copy.
kj::HttpHeaders EndToEnd(const kj::HttpHeaders& in, const kj::HttpHeaderTable& table) {
  kj::HttpHeaders out(table);
  std::string_view connection;
  KJ_IF_MAYBE (value, in.get(kj::HttpHeaderId::CONNECTION)) {
    connection = std::string_view(value->begin(), value->size());
  }
  in.forEach([&](kj::StringPtr name, kj::StringPtr value) {
    std::string_view n(name.begin(), name.size());
    for (auto hop : kHopByHop) {
      if (common::http::EqualsIgnoreCase(n, hop)) return;
    }
    if (Names(connection, n)) return;
    out.add(name, value);
  });
  return out;
}

// One request's way through a kept or new upstream connection.
class Forward final : public kj::HttpService {
 public:
  Forward(ConnectionPool& pool, kj::Timer& timer, const kj::HttpHeaderTable& table,
          DialTarget target)
      : pool_(pool), timer_(timer), table_(table), target_(std::move(target)) {}

  kj::Promise<void> request(kj::HttpMethod method, kj::StringPtr url,
                            const kj::HttpHeaders& headers, kj::AsyncInputStream& body,
                            Response& response) override {
    // The whole exchange has a deadline, as hollis's has.
    auto late = timer_.afterDelay(kExchangeTimeout).then([]() -> kj::Promise<void> {
      return KJ_EXCEPTION(OVERLOADED, "the upstream did not answer in time");
    });
    auto forwarded = pool_.Acquire(target_).then(
        [this, method, url, &headers, &body, &response](kj::Own<ConnectionLease> lease) {
          // The caller's body is streamed and cannot be sent twice: a kept connection the upstream
          // has closed meanwhile is replaced before anything goes on it.
          lease->DropIfClosed();
          kj::Promise<void> connected = kj::READY_NOW;
          if (lease->connection() == nullptr) {
            connected = lease->Dial(target_).then([](std::optional<common::Error> error) {
              if (error) KJ_FAIL_REQUIRE("dial failed", error->message().c_str());
            });
          }
          auto& held = *lease;
          return connected
              .then([this, &held, method, url, &headers, &body, &response]() {
                return send(held, method, url, headers, body, response);
              })
              .attach(kj::mv(lease));
        });
    return forwarded.exclusiveJoin(kj::mv(late));
  }

 private:
  kj::Promise<void> send(ConnectionLease& lease, kj::HttpMethod method, kj::StringPtr url,
                         const kj::HttpHeaders& headers, kj::AsyncInputStream& body,
                         Response& response) {
    auto request = lease.connection()->http->request(method, url, EndToEnd(headers, table_),
                                                     body.tryGetLength());
    // The body goes up while the answer comes down, as an upstream may answer before the end.
    auto uploaded = body.pumpTo(*request.body)
                        .ignoreResult()
                        .attach(kj::mv(request.body))
                        .eagerlyEvaluate(nullptr);
    return request.response
        .then([this, &response](kj::HttpClient::Response&& answer) {
          bool keep = true;
          KJ_IF_MAYBE (connection, answer.headers->get(kj::HttpHeaderId::CONNECTION)) {
            keep = !Names(std::string_view(connection->begin(), connection->size()), "close");
          }
          auto out = response.send(answer.statusCode, answer.statusText,
                                   EndToEnd(*answer.headers, table_), answer.body->tryGetLength());
          auto pumped = answer.body->pumpTo(*out).ignoreResult();
          return pumped.attach(kj::mv(out), kj::mv(answer.body)).then([keep]() { return keep; });
        })
        .then([uploaded = kj::mv(uploaded)](bool keep) mutable {
          return uploaded.then([keep]() { return keep; });
        })
        .then([&lease](bool keep) {
          // Both ways ended cleanly: the connection may carry the next request.
          if (keep) lease.Release();
        });
  }

  ConnectionPool& pool_;
  kj::Timer& timer_;
  const kj::HttpHeaderTable& table_;
  DialTarget target_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bare_kj_proxy SOCKET UPSTREAM_HOST\n";
    return 2;
  }
  auto io = kj::setupAsyncIo();
  // Trusted roots as hollis takes them: the system store.
  auto tls = hollis::ingress::NewTlsClient({});
  if (!tls) {
    std::cerr << "TLS client: " << tls.error().message() << "\n";
    return 1;
  }
  auto& network = io.provider->getNetwork();
  auto& timer = io.provider->getTimer();
  auto dialer = hollis::ingress::NewDialer(network, timer, **tls, std::nullopt);
  kj::HttpHeaderTable table;
  ConnectionPool pool(*dialer, timer, table);
  Forward service(pool, timer, table,
                  DialTarget{.host = argv[2], .port = 443, .tls = true, .connectTo = {}});
  auto address = network.parseAddress(kj::str("unix:", argv[1])).wait(io.waitScope);
  auto listener = address->listen();
  kj::HttpServer server(timer, table, service);
  server.listenHttp(*listener).wait(io.waitScope);
  return 0;
}
