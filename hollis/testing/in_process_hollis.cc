#include "hollis/testing/in_process_hollis.h"

#include <stdexcept>

#include "hollis/listener/unix_listener.h"

namespace hollis::testing {

void FakeMetricsServer::AddRegistry(const std::string& component) {
  std::lock_guard lock(mu_);
  calls_.push_back("add:" + component);
}

common::Status FakeMetricsServer::RemoveRegistry(const std::string& component) {
  std::lock_guard lock(mu_);
  calls_.push_back("remove:" + component);
  if (component == metrics::kCoreComponent) return common::Error("cannot remove core registry");
  return common::Status::Ok();
}

std::vector<std::string> FakeMetricsServer::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

kj::Promise<void> NoContentProxyHandler::request(kj::HttpMethod, kj::StringPtr,
                                                 const kj::HttpHeaders&, kj::AsyncInputStream&,
                                                 Response& response) {
  kj::HttpHeaders headers(table_);
  response.send(204, "No Content", headers, uint64_t(0));
  return kj::READY_NOW;
}

struct InProcessHollis::Serving final : kj::TaskSet::ErrorHandler {
  Serving(kj::Own<kj::ConnectionReceiver> l, const std::string& path, server::HollisServer& s)
      : listener(kj::mv(l)), rpc(*listener, path, s), tasks(*this) {
    tasks.add(rpc.Serve().ignoreResult());
  }
  void taskFailed(kj::Exception&&) override {}

  kj::Own<kj::ConnectionReceiver> listener;
  listener::RpcListener rpc;
  kj::TaskSet tasks;
};

InProcessHollis::InProcessHollis(std::string socketPath, server::HollisServer::RandomFn random)
    : socketPath_(std::move(socketPath)),
      server_(std::make_unique<server::HollisServer>("https://r1.api.example.test", proxy_,
                                                     metrics_, std::move(random))) {
  auto fd = listener::createUnixSocketListener(socketPath_);
  if (!fd) throw std::runtime_error(fd.error().message());
  auto owned = std::make_shared<kj::AutoCloseFd>(kj::mv(*fd));
  loop_.Run([this, owned]() {
    auto receiver = loop_.io().lowLevelProvider->wrapListenSocketFd(
        owned->release(), kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP |
                              kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC |
                              kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK);
    serving_ = std::make_unique<Serving>(kj::mv(receiver), socketPath_, *server_);
  });
}

InProcessHollis::~InProcessHollis() {
  Stop();
  // Sessions hold capabilities: drop them on the loop thread.
  loop_.Run([this]() { server_.reset(); });
}

void InProcessHollis::Stop() {
  loop_.Run([this]() { serving_.reset(); });
}

}  // namespace hollis::testing
