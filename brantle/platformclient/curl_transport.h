#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "brantle/platformclient/http_transport.h"

namespace brantle::platformclient {

struct CurlTransportConfig {
  TransportOptions options;
  // Everything of one request: waiting for a connection, connecting, sending, reading the body.
  std::chrono::milliseconds totalTimeout{std::chrono::seconds(120)};
  // Connections unused for this long are closed.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(10)};
  // Requests on the wire at once (and so connections kept); further requests wait.
  int maxConnections = 2;
  // An answer whose body is larger fails its request: the platform sends documents, and a
  // larger body would be held whole in memory.
  std::size_t maxResponseBytes = 16 * 1024 * 1024;
};

// HTTP/1.1 over libcurl. TLS checks the server against the system's trusted roots (libcurl's
// default bundle) and sends no client certificate. The proxy settings of the environment are
// never used: only `options.proxy`. Each connection slot pairs an easy handle with a multi handle
// of its own, so a request can be woken and aborted the moment its stop token is requested, and
// the slot's connection is kept alive for the next request. Thread-safe.
class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(CurlTransportConfig config);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  common::Result<HttpResponse> Send(const HttpRequest& request, std::stop_token stop) override;

  // Slots holding a kept-alive connection (or ready to open one), for tests.
  size_t IdleSlots();

 private:
  struct Slot;
  struct SlotDeleter {
    void operator()(Slot* s) const;
  };
  using SlotPtr = std::unique_ptr<Slot, SlotDeleter>;

  common::Result<SlotPtr> Acquire(std::chrono::steady_clock::time_point deadline,
                                  std::stop_token stop);
  void Release(SlotPtr slot);
  void ReapIdle(std::stop_token stop);

  const CurlTransportConfig config_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<SlotPtr> idle_;  // guarded by mu_
  int slots_ = 0;              // slots in existence, idle or in use; guarded by mu_
  std::jthread reaper_;        // last member: started once the rest is ready
};

// The production factory: a CurlTransport with the default limits for the given proxy choice.
std::shared_ptr<HttpTransport> NewCurlTransport(const TransportOptions& options);

}  // namespace brantle::platformclient
