#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/header_map.h"

namespace platform_sim {

// One HTTP request as the simulator sees it, independent of the transport.
struct SimRequest {
  std::string method;
  std::string host;    // Host header without the port, lower case
  std::string target;  // path and query as sent
  common::http::HeaderMap headers;
  std::string body;

  std::string Path() const;
  // Value of query parameter `name`; empty when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

// How an answer goes on the wire.
enum class Delivery {
  kWhole,    // at once
  kReset,    // the headers and half the body, then the connection is dropped
  kTrickle,  // the body one byte a second
};

struct SimResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Delivery delivery = Delivery::kWhole;

  static SimResponse Json(int status, std::string body);
  static SimResponse Text(int status, std::string body);
  static SimResponse Empty(int status);
};

// "HOST:PORT" -> "host" (lower case; an IPv6 literal keeps its brackets).
std::string HostWithoutPort(std::string_view hostHeader);

}  // namespace platform_sim
