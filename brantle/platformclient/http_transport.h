#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "common/http/header_map.h"

namespace brantle::platformclient {

struct HttpRequest {
  std::string method;
  std::string url;
  common::http::HeaderMap header;
  std::string body;
  // When not empty, the body is streamed from this file instead (and `body` is empty), so a
  // large upload never sits in memory.
  std::string bodyFile = {};
  // The answer's body is read and dropped as it arrives, whatever its size: for requests whose
  // answer only matters by its status (a body held for nobody would still count against memory).
  bool discardBody = false;
};

struct HttpResponse {
  int statusCode = 0;
  std::string status;  // the status line after the protocol, e.g. "200 OK"
  std::string proto;   // e.g. "HTTP/1.1"
  common::http::HeaderMap header;
  std::string body;
};

// A web proxy every request goes through. Credentials are kept apart from the URL so that they
// never appear in log lines.
struct ProxySettings {
  std::string url;  // scheme://host[:port], no user info
  bool hasUserInfo = false;
  std::string user;
  std::string password;
  bool operator==(const ProxySettings&) const = default;
};

struct TransportOptions {
  std::optional<ProxySettings> proxy;
  bool operator==(const TransportOptions&) const = default;
};

// Sends one request and reads the whole answer. Implementations are thread-safe; `stop` aborts a
// request in flight, which then fails.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual common::Result<HttpResponse> Send(const HttpRequest& request, std::stop_token stop) = 0;
};

// Builds the transport for a proxy choice; called again whenever the heartbeat data changes.
using TransportFactory =
    std::function<std::shared_ptr<HttpTransport>(const TransportOptions& options)>;

// Go's canonical form of a header name ("content-type" -> "Content-Type", "Client-ID" ->
// "Client-Id"); names holding characters outside a token are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Renderings for log lines and error texts: method, URL and headers of a request (the signature
// value left out), status line and headers of a response.
std::string RenderRequest(const HttpRequest& request);
std::string RenderResponse(const HttpResponse& response);

}  // namespace brantle::platformclient
