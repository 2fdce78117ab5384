#include "brantle/platformclient/http_transport.h"

#include <fmt/format.h>

#include <map>
#include <vector>

#include "common/http/header_check.h"

namespace brantle::platformclient {
namespace {

std::string RenderHeader(const common::http::HeaderMap& header) {
  std::map<std::string, std::vector<std::string>> sorted;
  for (const auto& [name, value] : header.entries()) {
    std::string key = CanonicalHeaderKey(name);
    // The signature is a bearer of the request; it stays out of logs.
    sorted[key].push_back(key == "Authorization" ? "<hidden>" : value);
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : sorted) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += "]";
  }
  return out + "]";
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // A name that is no token is left as it is; the empty name comes back empty either way.
  if (!common::http::ValidHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string RenderRequest(const HttpRequest& request) {
  return fmt::format("&{{Method:{} URL:{} Header:{} ContentLength:{}}}", request.method,
                     request.url, RenderHeader(request.header), request.body.size());
}

std::string RenderResponse(const HttpResponse& response) {
  return fmt::format("&{{Status:{} StatusCode:{} Proto:{} Header:{} ContentLength:{}}}",
                     response.status, response.statusCode, response.proto,
                     RenderHeader(response.header), response.body.size());
}

}  // namespace brantle::platformclient
