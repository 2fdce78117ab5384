#include "hollis/proxy/proxy_handler.h"

#include "common/log/logger.h"

namespace hollis::proxy {
namespace {

constexpr char kUnavailable[] = "Server Error: connection to the platform is unavailable\n";

// Stands in for the platform proxy until it is built: every request is answered the way the proxy
// answers when no ingress server is reachable.
class UnavailableProxyHandler final : public ProxyHandler {
 public:
  explicit UnavailableProxyHandler(const kj::HttpHeaderTable& table) : table_(table) {}

  kj::Promise<void> request(kj::HttpMethod method, kj::StringPtr url,
                            const kj::HttpHeaders& headers, kj::AsyncInputStream& requestBody,
                            Response& response) override {
    // Drain the body so the connection stays usable for the next request.
    return requestBody.readAllBytes().then([this, &response](kj::Array<kj::byte>) {
      kj::HttpHeaders out(table_);
      out.set(kj::HttpHeaderId::CONTENT_TYPE, "text/plain; charset=utf-8");
      auto body = response.send(504, "Gateway Timeout", out, sizeof(kUnavailable) - 1);
      auto promise = body->write(kUnavailable, sizeof(kUnavailable) - 1);
      return promise.attach(kj::mv(body));
    });
  }

  common::Status StartConfMonitor() override { return common::Status::Ok(); }

  // Without a server list there is no transport, and so no environment.
  common::Result<CurrentEnvironment> GetEnv() override {
    return common::Error("call to GetEnv failed: server URL is nil");
  }

 private:
  const kj::HttpHeaderTable& table_;
};

}  // namespace

common::Result<std::unique_ptr<ProxyHandler>> NewProxyHandler(
    const common::layout::AllConfig& config, const kj::HttpHeaderTable& headerTable) {
  auto clientId = config.GetClientID();
  if (!clientId) {
    common::log::Log("HttpsUrlTransformer could not read ClientID: " + clientId.error().message());
    return clientId.error();
  }
  return std::unique_ptr<ProxyHandler>(std::make_unique<UnavailableProxyHandler>(headerTable));
}

}  // namespace hollis::proxy
