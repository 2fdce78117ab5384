#include "hollis/proxydiscovery/provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "common/log/logger.h"
#include "hollis/proxydiscovery/bypass.h"

namespace hollis::proxydiscovery {
namespace {

std::string Lower(std::string s) {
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

// Reads a regular file of 1 byte to 1 MiB without blocking on a FIFO or device placed there.
common::Result<std::string> ReadSmallRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return common::Error("proxy configuration file not present: " + path);
    return common::Error("failed to read proxy configuration file: " + path + ": " +
                         std::strerror(errno));
  }
  struct stat st {};
  std::string out;
  common::Status status;
  if (::fstat(fd, &st) != 0) {
    status = common::Error("failed to read proxy configuration file: " + path + ": " +
                           std::strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    status = common::Error("proxy configuration file is a directory: " + path);
  } else if (!S_ISREG(st.st_mode)) {
    status =
        common::Error("failed to read proxy configuration file: " + path + ": not a regular file");
  } else if (st.st_size == 0) {
    status = common::Error("proxy configuration file empty: " + path);
  } else if (static_cast<uint64_t>(st.st_size) > kMaxProxyConfigSize) {
    status = common::Error("proxy configuration file too large: " + path);
  } else {
    // Read in pieces: the file is read again on every lookup and is normally a few hundred bytes.
    char piece[4096];
    while (out.size() <= kMaxProxyConfigSize) {
      ssize_t n = ::read(fd, piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = common::Error("failed to read proxy configuration file: " + path + ": " +
                               std::strerror(errno));
        break;
      }
      if (n == 0) break;
      out.append(piece, static_cast<size_t>(n));
    }
    if (status && out.size() > kMaxProxyConfigSize) {
      status = common::Error("proxy configuration file too large: " + path);
    }
  }
  ::close(fd);
  if (!status) return status.error();
  return out;
}

// A JSON object whose members are all strings; nothing nested is accepted.
common::Result<std::map<std::string, std::string>> ParseStringObject(const std::string& text,
                                                                     const std::string& path) {
  bool tooDeep = false;
  auto limit = [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > 1) tooDeep = true;
    return !tooDeep;
  };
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
    out[Lower(k)] = v.get<std::string>();
  }
  return out;
}

}  // namespace

ProxyProvider::ProxyProvider(std::string configPath, GetenvFn getenv)
    : configPath_(std::move(configPath)), getenv_(std::move(getenv)) {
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
  Url t = ParseTargetURL(target, protocol);
  if (auto p = readConfigFileProxy(protocol); p) return *p;
  return readSystemEnvProxy(protocol, t);
}

common::Result<Proxy> ProxyProvider::readConfigFileProxy(const std::string& protocol) const {
  if (configPath_.empty()) return common::Error("no proxy configuration file");
  auto text = ReadSmallRegularFile(configPath_);
  if (!text) return text.error();
  auto members = ParseStringObject(*text, configPath_);
  if (!members) return members.error();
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
  std::string p = protocol.rfind("socks", 0) == 0 ? "all" : protocol;
  const std::string names[] = {Upper(p) + "_PROXY", Lower(p) + "_proxy"};
  const std::string bypassNames[] = {"NO_PROXY", "no_proxy"};
  for (const std::string& name : names) {
    std::string value = Trim(getenv_(name).value_or(""));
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
