#include "hollis/proxy/proxy_handler.h"

#include "common/log/logger.h"
#include "hollis/proxy/plain_answer.h"

namespace hollis::proxy {
namespace {

// Reads `in` to its end, a buffer at a time, keeping nothing.
kj::Promise<void> Discard(kj::AsyncInputStream& in, kj::Array<kj::byte> buffer) {
  auto read = in.tryRead(buffer.begin(), 1, buffer.size());
  return read.then([&in, buffer = kj::mv(buffer)](size_t n) mutable -> kj::Promise<void> {
    if (n == 0) return kj::READY_NOW;
    return Discard(in, kj::mv(buffer));
  });
}

// Stands in for the platform proxy until it is built: every request is answered the way the proxy
// answers when no ingress server is reachable.
class UnavailableProxyHandler final : public ProxyHandler {
 public:
  explicit UnavailableProxyHandler(const kj::HttpHeaderTable& table) : table_(table) {}

  kj::Promise<void> request(kj::HttpMethod method, kj::StringPtr url,
                            const kj::HttpHeaders& headers, kj::AsyncInputStream& requestBody,
                            Response& response) override {
    // Drain the body so the connection stays usable for the next request.
    return Discard(requestBody, kj::heapArray<kj::byte>(16 * 1024)).then([this, &response]() {
      return AnswerText(response, table_, 504, kUnavailable);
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
