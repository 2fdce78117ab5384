/*
 * Builds the ordered list of usable servers from two JSON files and hands out its current entry.
 * readServersFromFile keeps SmartSocket entries that are not jailed and are either listed in the
 * agent config's message_server or match the system proxy. It sorts them by metric, then RTT, puts
 * the proxy first, and swaps the ring in only when the order changed. GetOptimalServer,
 * ServerFailed and updateTargetUrl share the ring, the changed flag, the failure count and the
 * new-cell flags under serverMutex_.
 */
#include "hollis/ingress/server_selector.h"

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/fs/small_file.h"
#include "common/log/logger.h"
#include "hollis/ingress/https_url.h"

namespace hollis::ingress {
namespace {

using Json = nlohmann::ordered_json;

// Applied to agent config entries only; SmartSocket keys keep their case, so a key with upper-case
// letters never matches a config entry.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The server files are read on the loop: a FIFO or a huge file at their paths must not stall it.
constexpr size_t kMaxServerFileBytes = 4 << 20;

common::Result<Json> ReadServerFile(const std::string& path) {
  auto file = common::fs::ReadSmallRegularFile(path, kMaxServerFileBytes);
  if (file.problem != common::fs::SmallFile::Problem::kNone) {
    return common::Error(path + ": " + common::fs::Describe(file));
  }
  // Parses without exceptions: malformed text yields a discarded value, which is reported as "not
  // JSON".
  auto doc = Json::parse(file.text, nullptr, false);
  if (doc.is_discarded()) return common::Error(path + ": not JSON");
  return doc;
}

double NumberMember(const Json& o, const char* name) {
  auto it = o.find(name);
  // A missing or non-numeric member counts as 0, which sorts first.
  return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}

// SmartSocket.json entries keyed by URL in file order; a later 8037 entry replaces an earlier
// one of the same key.
common::Result<std::vector<ServerInfo>> ReadSmartSocket(const std::string& path,
                                                        const std::string& domain) {
  auto doc = ReadServerFile(path);
  if (!doc) return common::Error("failed to read smartsocket file: " + doc.error().message());
  if (!doc->is_object()) {
    return common::Error("failed to read smartsocket file: not a JSON object");
  }
  std::vector<ServerInfo> out;
  std::map<std::string, size_t> index;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    auto server = NewServer(it.key(), domain);
    if (!server) continue;
    ServerInfo info{.server = *server};
    if (it->is_object()) {
      info.Metric = NumberMember(*it, "metric");
      info.RawRTT = NumberMember(*it, "conn_rtt_avg");
      auto jailed = it->find("is_jailed");
      info.Jailed = jailed != it->end() && jailed->is_boolean() && jailed->get<bool>();
    }
    bool ownPort8037 =
        it.key().size() >= 5 && it.key().compare(it.key().size() - 5, 5, ":8037") == 0;
    auto seen = index.find(info.server.URL);
    if (seen == index.end()) {
      index[info.server.URL] = out.size();
      out.push_back(info);
    } else if (ownPort8037) {
      out[seen->second] = info;
    }
  }
  return out;
}

// configured is keyed by URL; newCellPresent records whether a servers_v2 key normalizes to the
// new-cell URL.
struct AgentServers {
  std::map<std::string, Server> configured;
  bool newCellPresent = false;
};

common::Result<AgentServers> ReadAgentConfig(const std::string& path, const std::string& domain,
                                             const std::string& newCellKey) {
  auto doc = ReadServerFile(path);
  if (!doc) return common::Error("failed to read agent config file: " + doc.error().message());
  if (!doc->is_object())
    return common::Error("failed to read agent config file: not a JSON object");
  AgentServers out;
  if (auto ms = doc->find("message_server"); ms != doc->end() && ms->is_array()) {
    for (const auto& entry : *ms) {
      if (!entry.is_string()) continue;
      auto server = NewServer(Lower(entry.get<std::string>()), domain);
      if (server) out.configured.emplace(server->URL, *server);
    }
  }
  if (auto v2 = doc->find("servers_v2"); v2 != doc->end() && v2->is_object()) {
    for (auto it = v2->begin(); it != v2->end(); ++it) {
      auto server = NewServer(Lower(it.key()), domain);
      if (server && server->URL == newCellKey) out.newCellPresent = true;
    }
  }
  return out;
}

}  // namespace

// Replaces every ".api." + domain in the host with ".api.main." + domain, so
// "us1.api.orvane.example" becomes "us1.api.main.orvane.example". The search resumes past each
// inserted text.
std::string NewCellHost(std::string host, const std::string& domain) {
  const std::string from = ".api." + domain;
  const std::string to = ".api.main." + domain;
  for (size_t at = host.find(from); at != std::string::npos; at = host.find(from, at + to.size())) {
    host.replace(at, from.size(), to);
  }
  return host;
}

common::Status ServerSelector::readServersFromFile() {
  std::lock_guard lock(serverMutex_);
  const std::string& domain = settings_.domain;
  auto entries = ReadSmartSocket(settings_.smartSocketFile, domain);
  if (!entries) return entries.error();

  // A missing or failing region callback leaves the region empty.
  auto region = settings_.region ? settings_.region() : common::Result<std::string>("");
  std::string newCellKey;
  if (auto nc = NewServer(NewCellServerText(region ? *region : "", domain), domain); nc) {
    newCellKey = nc->URL;
  }
  // The jailed flag is refreshed from the file on each read that gets this far. When no entry has
  // the new-cell URL, the flag keeps its earlier value, including one set by ServerFailed.
  for (const ServerInfo& e : *entries) {
    if (e.server.URL == newCellKey) isNewCellServerJailed_ = e.Jailed;
  }

  auto agent = ReadAgentConfig(settings_.agentConfigFile, domain, newCellKey);
  if (!agent) return agent.error();
  isNewCellConfigPresent_ = agent->newCellPresent;

  std::string proxyKey;
  if (systemProxy_ != nullptr) {
    // The system proxy's entry is kept even when the agent config does not list it; it is typed as
    // a proxy and later placed ahead of the sorted list.
    if (auto proxy = systemProxy_->AnyProxy(); proxy) {
      proxyKey = "http://" + proxy->Host() + ":" + std::to_string(proxy->Port());
    }
  }

  std::optional<ServerInfo> activeProxy;
  std::vector<ServerInfo> list;
  for (const ServerInfo& e : *entries) {
    if (e.Jailed) continue;
    if (!proxyKey.empty() && e.server.URL == proxyKey) {
      activeProxy = e;
      activeProxy->server.ServerType = kTypeProxy;
    } else if (agent->configured.count(e.server.URL) != 0) {
      list.push_back(e);
    }
  }
  // The sort is stable, so entries that tie on both keys keep file order.
  std::stable_sort(list.begin(), list.end(), [](const ServerInfo& a, const ServerInfo& b) {
    if (a.Metric != b.Metric) return a.Metric < b.Metric;
    return a.RawRTT < b.RawRTT;
  });
  if (activeProxy) list.insert(list.begin(), *activeProxy);

  std::unique_ptr<ServerRing> ring;
  // An empty list yields no ring. If a ring existed it is replaced by none, and GetOptimalServer
  // then reports that no server list is available.
  if (!list.empty()) {
    std::vector<ServerHandle> handles;
    for (ServerInfo& s : list) handles.push_back(std::make_shared<const ServerInfo>(std::move(s)));
    ring = std::make_unique<ServerRing>(std::move(handles));
  }
  // Passing whether failures were counted lets a re-read of the same servers keep the position
  // ServerFailed advanced to. A real change resets the count and marks the ring as changed.
  if (serverOrderChanged(bestServer_.get(), ring.get(), serverFailedCount_ > 0)) {
    common::log::Logf("Found {} available servers", ring ? ring->size() : 0);
    if (ring) {
      for (const auto& s : ring->entries()) common::log::Log(s->String());
    }
    bestServer_ = std::move(ring);
    bestServerChanged_ = true;
    serverFailedCount_ = 0;
  }
  return common::Status::Ok();
}

common::Result<std::pair<ServerHandle, bool>> ServerSelector::GetOptimalServer() {
  std::lock_guard lock(serverMutex_);
  if (!bestServer_) return common::Error("no server list available");
  // The changed flag is cleared when read, so only the first caller after a change sees true.
  bool changed = bestServerChanged_;
  bestServerChanged_ = false;
  return std::make_pair(bestServer_->Current(), changed);
}

void ServerSelector::ServerFailed(const ServerHandle& server) {
  std::lock_guard lock(serverMutex_);
  // Handles are compared by identity. A failure reported for an entry that is no longer current,
  // or after the ring was replaced, is ignored, so two requests failing on one server advance it
  // once.
  if (!bestServer_ || !server || bestServer_->Current() != server) return;
  // The first direct-ingress failure only jails the new cell and keeps the position; later
  // failures advance like any other.
  if (server->server.IsDirectIngress() && !isNewCellServerJailed_) {
    common::log::Log("Direct ingress via new cell is unreachable, reverting to legacy ingress...");
    isNewCellServerJailed_ = true;
    return;
  }
  bestServerChanged_ = true;
  ++serverFailedCount_;
  bestServer_->Next();
}

common::Result<std::pair<std::string, bool>> ServerSelector::updateTargetUrl(
    const std::string& targetUrl) {
  if (targetUrl.empty()) return common::Error("target url is nil");
  std::lock_guard lock(serverMutex_);
  if (!bestServer_ || bestServer_->Current()->server.URL.empty()) {
    return common::Error("best server is nil");
  }
  bool direct = bestServer_->Current()->server.IsDirectIngress();
  // The URL is rewritten when the current server is direct ingress and the new cell is not jailed,
  // or when it is not direct and servers_v2 names the new cell. So a collector with that config
  // rewrites, and a jailed direct server does not.
  bool newCell = (direct && !isNewCellServerJailed_) || (isNewCellConfigPresent_ && !direct);
  if (!newCell) return std::make_pair(targetUrl, false);
  // Only the host part is rewritten, through a URL parser.
  auto url = ParseHttpsUrl(targetUrl);
  if (!url) return common::Error("target url does not parse");
  url->host = NewCellHost(std::move(url->host), settings_.domain);
  auto updated = BuildHttpsUrl(*url);
  if (!updated) return common::Error("target url does not parse");
  return std::make_pair(std::move(*updated), true);
}

bool ServerSelector::isNewCellServerJailed() const {
  std::lock_guard lock(serverMutex_);
  return isNewCellServerJailed_;
}

common::Result<CurrentEnvironment> ServerSelector::GetEnv(const ServerHandle& server) const {
  if (!server || server->server.URL.empty()) {
    return common::Error("call to GetEnv failed: server URL is nil");
  }
  CurrentEnvironment env;
  auto region = settings_.region();
  if (!region) {
    common::log::Log(region.error().message());
    return region.error();
  }
  auto clientId = settings_.clientId();
  if (!clientId) {
    common::log::Log(clientId.error().message());
    return clientId.error();
  }
  env.Region = *region;
  env.ClientId = *clientId;
  // Direct ingress gets the region and client id but no ProxyServer.
  if (server->server.IsDirectIngress()) return env;
  env.ProxyServer = server->server.host + ":" + server->server.port;
  if (server->server.ServerType == kTypeProxy && systemProxy_ != nullptr) {
    auto proxy = systemProxy_->AnyProxy();
    // Credentials are attached only for a proxy-typed server whose host matches the system proxy,
    // and only when the username is non-empty.
    if (proxy && proxy->Host() == server->server.host) {
      auto [user, hasUser] = proxy->Username();
      if (hasUser && !user.empty()) env.ProxyAuth = user + ":" + proxy->Password().first;
    }
  }
  return env;
}

}  // namespace hollis::ingress
