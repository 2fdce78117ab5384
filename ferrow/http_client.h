#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "ferrow/proxy_option.h"

namespace ferrow {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string statusLine;  // e.g. "HTTP/1.1 200 OK"
  HeaderList headers;
  std::string body;
  // Filled when the answer came over TLS.
  bool tls = false;
  std::string alpn;        // negotiated application protocol, "" when none
  std::string cipher;      // e.g. "TLS_AES_128_GCM_SHA256"
  std::string tlsVersion;  // e.g. "TLS 1.3"
};

// How the client reaches the platform.
struct ClientSettings {
  // Unset with http11Only off: the library's standard behaviour (proxy environment variables
  // honoured, HTTP/2 offered). Otherwise the environment is ignored.
  std::optional<ProxyUrl> proxy;
  bool http11Only = false;
};

// One GET at a time, each with its own total time limit. Errors are transport failures only; any
// status code is a response.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual common::Result<HttpResponse> Get(const std::string& url, const HeaderList& headers,
                                           std::chrono::seconds timeout) = 0;
};

using HttpClientFactory = std::function<std::unique_ptr<HttpClient>(const ClientSettings&)>;

}  // namespace ferrow
