/*
 * Test doubles for running a Hollis server inside the test process. FakeMetricsServer and
 * RecordingProxyHandler record calls under a mutex, so a test thread can read them while the loop
 * thread writes. NoContentProxyHandler answers 204 to every request. InProcessHollis builds a
 * HollisServer over either the caller's doubles or its own, and binds the Unix socket on the
 * calling thread. On its loop thread it then enters the core session and starts RPC serving; Stop
 * and the destructor tear these down on that same thread.
 */
#include "hollis/testing/in_process_hollis.h"

#include <stdexcept>

#include "hollis/listener/unix_listener.h"
#include "hollis/server/header_text.h"

namespace hollis::testing {

void FakeMetricsServer::AddRegistry(const std::string& component) {
  std::lock_guard lock(mu_);
  calls_.push_back("add:" + component);
}

common::Status FakeMetricsServer::RemoveRegistry(const std::string& component) {
  std::lock_guard lock(mu_);
  calls_.push_back("remove:" + component);
  // The call is recorded even when it fails; removing kCoreComponent returns an error.
  if (component == metrics::kCoreComponent) return common::Error("cannot remove core registry");
  return common::Status::Ok();
}

common::Status FakeMetricsServer::ReportMetric(const std::string& component,
                                               const std::string& name, const std::string& kind,
                                               const std::string& label, int64_t value,
                                               const std::map<std::string, std::string>& tags) {
  // The record reads metric:component:name:kind:label:value: followed by the tags as k=v joined by
  // commas. std::map iterates in key order, so tags {b=2, a=1} always render as a=1,b=2 and
  // records compare stably.
  std::string record = "metric:" + component + ":" + name + ":" + kind + ":" + label + ":" +
                       std::to_string(value) + ":";
  bool first = true;
  for (const auto& [k, v] : tags) {
    if (!first) record += ",";
    record += k + "=" + v;
    first = false;
  }
  // The record is built before locking, so the critical section covers only the push.
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(record));
  return common::Status::Ok();
}

kj::Promise<common::Status> FakeMetricsServer::SendMetrics(std::string payload) {
  std::lock_guard lock(mu_);
  calls_.push_back("send:" + payload);
  return common::Status::Ok();
}

std::vector<std::string> FakeMetricsServer::Calls() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller gets a snapshot while recording continues.
  return calls_;
}

kj::Promise<void> NoContentProxyHandler::request(kj::HttpMethod, kj::StringPtr,
                                                 const kj::HttpHeaders&, kj::AsyncInputStream&,
                                                 Response& response) {
  kj::HttpHeaders headers(table_);
  // With a declared length of 0, nothing needs writing to the stream that send returns.
  response.send(204, "No Content", headers, uint64_t(0));
  return kj::READY_NOW;
}

RecordingProxyHandler::RecordingProxyHandler(AnswerFn answer) : answer_(std::move(answer)) {}

kj::Promise<void> RecordingProxyHandler::request(kj::HttpMethod method, kj::StringPtr url,
                                                 const kj::HttpHeaders& headers,
                                                 kj::AsyncInputStream& requestBody,
                                                 Response& response) {
  SeenRequest seen;
  seen.method = kj::str(method).cStr();
  seen.url = std::string(url.begin(), url.size());
  // Header names are canonicalized into a map, so a repeated name keeps only its last value.
  headers.forEach([&seen](kj::StringPtr name, kj::StringPtr value) {
    seen.headers[server::CanonicalHeaderKey(std::string_view(name.begin(), name.size()))] =
        std::string(value.begin(), value.size());
  });
  // The whole body is read before the answer function runs, so answer_ always sees the complete
  // request.
  return requestBody.readAllBytes().then([this, &response, seen = std::move(seen)](
                                             kj::Array<kj::byte> body) mutable {
    seen.body = std::string(reinterpret_cast<const char*>(body.begin()), body.size());
    Answer answer;
    {
      std::lock_guard lock(mu_);
      // answer_ runs under the lock. Without an answer function, a default-constructed Answer is
      // sent.
      if (answer_) answer = answer_(seen);
      requests_.push_back(seen);
    }
    kj::HttpHeaders out(table_);
    for (const auto& [name, value] : answer.headers) {
      out.add(kj::heapString(name.data(), name.size()), kj::heapString(value.data(), value.size()));
    }
    auto stream = response.send(answer.status, "Answer", out, uint64_t(answer.body.size()));
    auto text = kj::heapString(answer.body.data(), answer.body.size());
    auto written = stream->write(text.begin(), text.size());
    // attach keeps the stream and the body text alive until the write completes.
    return written.attach(kj::mv(stream), kj::mv(text));
  });
}

common::Result<proxy::CurrentEnvironment> RecordingProxyHandler::GetEnv() {
  std::lock_guard lock(mu_);
  return env_;
}

void RecordingProxyHandler::SetAnswer(AnswerFn answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

void RecordingProxyHandler::SetEnv(common::Result<proxy::CurrentEnvironment> env) {
  std::lock_guard lock(mu_);
  env_ = std::move(env);
}

std::vector<SeenRequest> RecordingProxyHandler::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Holds the listener, the RpcListener over it and the TaskSet serving it. Members are destroyed in
// reverse order, so the tasks are cancelled before rpc and the listener go. Serving errors are
// discarded.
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
    : InProcessHollis(std::move(socketPath), Options{.random = std::move(random)}) {}

InProcessHollis::InProcessHollis(std::string socketPath, Options options)
    : socketPath_(std::move(socketPath)) {
  // A caller-supplied proxy replaces the built-in proxy_ and also supplies the header table;
  // without one, headerTable stays null.
  proxy::ProxyHandler& proxy =
      options.proxy != nullptr ? static_cast<proxy::ProxyHandler&>(*options.proxy) : proxy_;
  server::HollisServer::Options serverOptions{
      .random = std::move(options.random),
      .headerTable = options.proxy != nullptr ? &options.proxy->table() : nullptr,
      .timer = &loop_.io().provider->getTimer(),
      .callbackDeadline = options.callbackDeadline,
      .queueLimits = options.queueLimits,
  };
  metrics::MetricsServer& metrics = options.metrics != nullptr
                                        ? *options.metrics
                                        : static_cast<metrics::MetricsServer&>(metrics_);
  server_ = std::make_unique<server::HollisServer>("https://r1.api.example.test", proxy, metrics,
                                                   std::move(serverOptions));
  // The socket is created on the calling thread, so a failure throws from the constructor. The
  // move-only descriptor goes into a shared_ptr so the lambda can capture it by copy.
  auto fd = listener::createUnixSocketListener(socketPath_);
  if (!fd) throw std::runtime_error(fd.error().message());
  auto owned = std::make_shared<kj::AutoCloseFd>(kj::mv(*fd));
  loop_.Run([this, owned]() {
    // The core session is entered before the listener is wrapped, so it exists before any RPC
    // connection can be accepted.
    server_->EnterSession(metrics::kCoreComponent, 11'000'000);
    auto receiver = loop_.io().lowLevelProvider->wrapListenSocketFd(
        owned->release(), kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP |
                              kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC |
                              kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK);
    serving_ = std::make_unique<Serving>(kj::mv(receiver), socketPath_, *server_);
  });
}

InProcessHollis::~InProcessHollis() {
  // Stop runs first so that serving, which refers to server_, ends before server_ is destroyed.
  Stop();
  // Sessions hold capabilities and workers: drop them on the loop thread.
  loop_.Run([this]() { server_.reset(); });
}

void InProcessHollis::Stop() {
  // Destroying Serving cancels RPC serving and closes the listening socket. A second Stop finds
  // serving_ already null, and reset then does nothing.
  loop_.Run([this]() { serving_.reset(); });
}

}  // namespace hollis::testing
