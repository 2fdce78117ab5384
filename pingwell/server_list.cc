/*
 * Reads the server list from a JSON config and splits its addresses into at most one ingress and a
 * list of collectors. Domain::From cuts the ingress hostname into dot-separated labels and keeps
 * two substrings of it, which IsIngress and NeedsOtherChecks search for. GetOtherAddress derives a
 * bootstrap or storage address from an ingress address. ReadServerList reads the file up to a size
 * bound, parses it, walks the keys of "servers", and reports each failure as a PingwellError
 * carrying exit status 1 to 4.
 */
#include "pingwell/server_list.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "pingwell/pingwell_error.h"

namespace pingwell {
namespace {

// Splits on every dot and keeps empty labels: "a..b" gives {"a","","b"}, and "" gives {""}. On the
// last label dot is npos, so dot - start wraps around, but substr clamps it to the rest of the
// string.
std::vector<std::string> Labels(const std::string& d) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto dot = d.find('.', start);
    out.push_back(d.substr(start, dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

// Joins labels[from, to) with dots; an empty range gives "".
std::string Join(const std::vector<std::string>& labels, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ".";
    out += labels[i];
  }
  return out;
}

// 16 MiB.
constexpr std::size_t kMaxConfigBytes = 16 << 20;

}  // namespace

// "agents.orvane.example" has labels {agents, orvane, example}, so ingressMarker is labels[0,1) =
// "agents" and ingressCheckMarker is labels[1,2) = "orvane". "w.x.y.z" gives "w.x" and "x.y".
Domain Domain::From(std::string hostname) {
  Domain d;
  d.hostname = std::move(hostname);
  auto labels = Labels(d.hostname);
  if (labels.size() > 2) {
    d.ingressMarker = Join(labels, 0, labels.size() - 2);
    d.ingressCheckMarker = Join(labels, 1, labels.size() - 1);
  }
  return d;
}

// A plain substring search over the whole name, scheme and port included.
bool Domain::IsIngress(std::string_view serverName) const {
  return !ingressMarker.empty() && serverName.find(ingressMarker) != std::string_view::npos;
}

bool Domain::NeedsOtherChecks(std::string_view address) const {
  return !ingressCheckMarker.empty() && address.find(ingressCheckMarker) != std::string_view::npos;
}

// The host is the text before the first colon; the colon and port are kept as the suffix. If the
// host starts with D, the default region is added: "agents.orvane.example:443" becomes
// "us.bootstrap.agents.orvane.example:443". Otherwise the text before D, dot included, is kept:
// "eu.agents.orvane.example:443" becomes "eu.storage.agents.orvane.example:443". Host text after D
// is dropped.
std::string GetOtherAddress(std::string_view address, std::string_view kind, const Domain& domain) {
  std::string prefix;
  if (kind == "bootstrap") prefix = "bootstrap.";
  if (kind == "storage") prefix = "storage.";
  if (prefix.empty() || domain.hostname.empty()) return "";
  const auto colon = address.find(':');
  std::string_view host = address.substr(0, colon);
  std::string port = colon == std::string_view::npos ? "" : std::string(address.substr(colon));
  const auto at = host.find(domain.hostname);
  if (at == std::string_view::npos) return "";
  if (at == 0) return std::string(kDefaultRegion) + "." + prefix + domain.hostname + port;
  return std::string(host.substr(0, at)) + prefix + domain.hostname + port;
}

common::Result<ServerList> ReadServerList(const std::string& configPath, const Domain& domain,
                                          const std::function<void(const std::string&)>& debug) {
  std::ifstream in(configPath, std::ios::binary);
  if (!in) return PingwellError(1, "Connectivity test failed: can't open config file");
  debug("Successfully opened " + configPath + "\n");
  std::string text;
  char buf[65536];
  // The loop condition also takes the last short read, whose gcount is positive even though read
  // failed. Reading stops once the text passes the bound, so at most one chunk beyond it is held.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxConfigBytes) break;
  }
  // bad() marks a real read error. The eof and fail flags that end every complete read do not
  // count.
  if (in.bad() || text.size() > kMaxConfigBytes) {
    return PingwellError(2, "Connectivity test failed: can't read config file");
  }
  // Parsing with exceptions off yields a discarded value on bad JSON. Valid JSON that is not an
  // object, such as "[]", also gets status 3.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return PingwellError(3, "Connectivity test failed: invalid config file");
  }
  auto servers = doc.find("servers");
  if (servers == doc.end() || !servers->is_object()) {
    return PingwellError(4, "Connectivity test failed: malformed config file");
  }
  ServerList list;
  bool haveIngress = false;
  for (const auto& [name, value] : servers->items()) {
    debug("server name: " + name);
    const auto slashes = name.find("//");
    if (slashes == std::string::npos) {
      debug("server name without \"//\", not tested: " + name);
      continue;
    }
    const std::string address = name.substr(slashes + 2);
    if (!haveIngress && domain.IsIngress(name)) {
      list.ingress = address;
      haveIngress = true;
    } else {
      list.collectors.push_back(address);
    }
  }
  // The marker alone can match a foreign host. Here D must appear somewhere in the address:
  // "us.agents.elsewhere.example:443" matches "agents" but lacks D, so it gets status 4.
  if (haveIngress && list.ingress.find(domain.hostname) == std::string::npos) {
    return PingwellError(4,
                         "Connectivity test failed: wrong ingress URL used\nExpected URL to end "
                         "with " +
                             domain.hostname + ", but got " + list.ingress);
  }
  // Reached when "servers" is empty or none of its names contains "//".
  if (!haveIngress && list.collectors.empty()) {
    return PingwellError(4, "Connectivity test failed: malformed config file");
  }
  std::string all;
  for (const auto& c : list.collectors) all += (all.empty() ? "" : " ") + c;
  debug("collectors: [" + all + "]");
  debug("ingress address: " + list.ingress);
  return list;
}

}  // namespace pingwell
