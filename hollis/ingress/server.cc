#include "hollis/ingress/server.h"

#include <fmt/format.h>

#include <vector>

namespace hollis::ingress {
namespace {

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

common::Result<Server> NewServer(const std::string& text, const std::string& domain) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    auto colon = text.find(':', start);
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Every ':' splits the text, so only scheme, "//host" and port are accepted; "proxy.local:3128"
  // gives two parts.
  if (parts.size() != 3) return common::Error("Malformed Url: " + text);
  std::string host = parts[1].rfind("//", 0) == 0 ? parts[1].substr(2) : parts[1];
  std::string port = parts[2];
  Server s;
  // The new-cell test comes first because a main host also ends in "." + domain.
  if (port == "443") {
    // Suffix tests: a name merely containing the domain is not the platform's.
    if (!domain.empty() && EndsWith(host, ".main." + domain)) {
      s.ServerType = kTypeIngressNewCell;
    } else if (!domain.empty() && EndsWith(host, "." + domain)) {
      s.ServerType = kTypeIngress;
    }
  } else if (port == "5508" || port == "6608" || port == "8037") {
    s.ServerType = kTypeCollector;
    port = "8037";
  } else {
    s.ServerType = kTypeProxy;
  }
  // Validation comes after classification, so a 443 host outside the domain still parses, with an
  // empty type.
  if (host.empty() || host.find_first_of("/?#@ ") != std::string::npos || port.empty() ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return common::Error("parse \"http://" + host + ":" + port + "\": invalid URL");
  }
  s.host = host;
  s.port = port;
  s.URL = "http://" + host + ":" + port;
  return s;
}

std::string ServerInfo::String() const {
  return fmt::format("Server: {} [Metric: {:.2f}] [RawRTT: {:.2f}]", server.URL, Metric, RawRTT);
}

std::string NewCellServerText(const std::string& region, const std::string& domain) {
  return "https://" + region + ".main." + domain + ":443";
}

}  // namespace hollis::ingress
