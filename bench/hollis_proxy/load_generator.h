#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace bench {

struct LoadResult {
  double requestsPerSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  long errors = 0;
  long requests = 0;  // answered
};

// Keeps `clients` keep-alive connections to a unix socket busy with PUT requests of `bodyBytes`
// bytes for `duration`, one request in flight per connection, on one epoll thread.
LoadResult RunLoad(const std::string& socketPath, const std::string& host, const std::string& path,
                   int clients, size_t bodyBytes, std::chrono::milliseconds duration);

}  // namespace bench
