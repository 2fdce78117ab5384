/*
 * Picks the proxy for a protocol and target, first from a JSON configuration file, then from the
 * environment. Every failure of readConfigFileProxy (no path, unreadable file, bad JSON, no
 * member, bad URL) falls through to readSystemEnvProxy, and only that path consults the NO_PROXY
 * lists. The file becomes a map keyed by lowercased protocol, and getenv_ is the one source of
 * environment values, replaceable at construction.
 */
#include "hollis/proxydiscovery/provider.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "common/fs/small_file.h"
#include "common/log/logger.h"
#include "hollis/proxydiscovery/bypass.h"

namespace hollis::proxydiscovery {
namespace {

using common::fs::ReadSmallRegularFile;
using common::fs::SmallFile;

std::string Lower(std::string s) {
  // The unsigned char cast keeps negative char values out of std::tolower, where they are
  // undefined; Upper does the same.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The proxy configuration file's text, or why there is none (texts of the system's own).
common::Result<std::string> ReadProxyConfig(const std::string& path) {
  using Problem = SmallFile::Problem;
  SmallFile file = ReadSmallRegularFile(path, kMaxProxyConfigSize);
  // kNotRegular and kUnreadable share the final message, which carries the reader's own reason.
  switch (file.problem) {
    case Problem::kNone:
      return std::move(file.text);
    case Problem::kMissing:
      return common::Error("proxy configuration file not present: " + path);
    case Problem::kDirectory:
      return common::Error("proxy configuration file is a directory: " + path);
    case Problem::kEmpty:
      return common::Error("proxy configuration file empty: " + path);
    case Problem::kTooLarge:
      return common::Error("proxy configuration file too large: " + path);
    case Problem::kNotRegular:
    case Problem::kUnreadable:
      break;
  }
  return common::Error("failed to read proxy configuration file: " + path + ": " + file.reason);
}

// A JSON object whose members are all strings; nothing nested is accepted.
common::Result<std::map<std::string, std::string>> ParseStringObject(const std::string& text,
                                                                     const std::string& path) {
  bool tooDeep = false;
  // Once anything sits deeper than the members' level, the flag stays set and the callback refuses
  // every later element; the flag alone then refuses the document.
  auto limit = [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > 1) tooDeep = true;
    return !tooDeep;
  };
  // With exceptions off, a syntax error comes back as a discarded value rather than a throw.
  auto doc = nlohmann::json::parse(text, limit, false);
  if (tooDeep || doc.is_discarded() || !doc.is_object()) {
    return common::Error("failed to unmarshal proxy configuration file: " + path +
                         ": not a JSON object of strings");
  }
  std::map<std::string, std::string> out;
  for (auto& [k, v] : doc.items()) {
    if (!v.is_string()) {
      return common::Error("failed to unmarshal proxy configuration file: " + path +
                           ": not a JSON object of strings");
    }
    // Keys are lowercased so lookups ignore case; keys differing only in case land on one entry,
    // the one iterated last.
    out[Lower(k)] = v.get<std::string>();
  }
  return out;
}

}  // namespace

ProxyProvider::ProxyProvider(std::string configPath, GetenvFn getenv)
    : configPath_(std::move(configPath)), getenv_(std::move(getenv)) {
  // With no function given, values come from the process environment; an unset variable gives
  // nullopt.
  if (!getenv_) {
    getenv_ = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
}

std::optional<Proxy> ProxyProvider::GetProxy(const std::string& protocol,
                                             const std::string& target) const {
  // The target is parsed only for the bypass check; a file proxy applies to every target.
  Url t = ParseTargetURL(target, protocol);
  if (auto p = readConfigFileProxy(protocol); p) return *p;
  return readSystemEnvProxy(protocol, t);
}

common::Result<Proxy> ProxyProvider::readConfigFileProxy(const std::string& protocol) const {
  if (configPath_.empty()) return common::Error("no proxy configuration file");
  auto text = ReadProxyConfig(configPath_);
  if (!text) return text.error();
  auto members = ParseStringObject(*text, configPath_);
  if (!members) return members.error();
  // The protocol is lowercased to meet the lowercased keys: "HTTPS" finds an "https" member.
  auto it = members->find(Lower(protocol));
  if (it == members->end()) return common::Error("no proxy for " + protocol);
  auto url = ParseURL(it->second, "");
  common::Result<Proxy> proxy = url ? NewProxy(&*url, kSourceConfigurationFile) : url.error();
  if (!proxy) {
    common::log::Log(
        "[proxy.Provider.readConfigFileProxy]: invalid config file proxy, skipping \"" + protocol +
        "\": \"" + MaskProxyText(it->second) + "\"\n");
  }
  return proxy;
}

std::optional<Proxy> ProxyProvider::readSystemEnvProxy(const std::string& protocol,
                                                       const Url& target) const {
  // Protocols beginning with "socks" read ALL_PROXY, then all_proxy; "https" reads HTTPS_PROXY,
  // then https_proxy.
  std::string p = protocol.rfind("socks", 0) == 0 ? "all" : protocol;
  const std::string names[] = {Upper(p) + "_PROXY", Lower(p) + "_proxy"};
  const std::string bypassNames[] = {"NO_PROXY", "no_proxy"};
  for (const std::string& name : names) {
    std::string value = Trim(getenv_(name).value_or(""));
    // An unset or blank variable is skipped, as is one that fails to parse (after a log line), so
    // the lowercase name gets its turn.
    if (value.empty()) continue;
    auto url = ParseURL(value, "");
    common::Result<Proxy> proxy = url ? NewProxy(&*url, "Environment[" + name + "]") : url.error();
    if (!proxy) {
      common::log::Log("[proxy.Provider.readSystemEnvProxy]: failed to parse \"" + name +
                       "\" value: " + proxy.error().message() + "\n");
      continue;
    }
    bool bypassed = false;
    for (const std::string& listName : bypassNames) {
      std::string list = getenv_(listName).value_or("");
      if (list.empty()) continue;
      bool b = IsBypassed(target, list);
      common::log::Log("[proxy.Provider.readSystemEnvProxy]: \"" + listName + "\"=\"" + list +
                       "\", targetUrl=" + target.String() + ", bypass=" + (b ? "true" : "false"));
      // Either list bypassing is enough. The loop then tries the next name, but with the same
      // environment the same lists bypass again, so a bypassed target ends with nullopt.
      if (b) {
        bypassed = true;
        break;
      }
    }
    if (!bypassed) return *proxy;
  }
  return std::nullopt;
}

}  // namespace hollis::proxydiscovery
