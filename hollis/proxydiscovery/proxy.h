#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "hollis/proxydiscovery/url.h"

namespace hollis::proxydiscovery {

inline constexpr uint16_t kDefaultProxyPort = 8443;
inline constexpr char kSourceConfigurationFile[] = "ConfigurationFile";

// A web proxy: where it is, its credentials and where it was found. Its text form masks the
// credentials, so it may be logged.
class Proxy final {
 public:
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  const std::string& Protocol() const { return protocol_; }
  const std::string& Src() const { return src_; }
  // The user name and whether user information exists.
  std::pair<std::string, bool> Username() const;
  // The password and whether one was set.
  std::pair<std::string, bool> Password() const;
  // scheme://host:port with the user information (for an HTTP client's proxy setting).
  Url URL() const;
  // "src|protocol://<username>:<password>@host:port", credentials masked.
  std::string String() const;

 private:
  friend common::Result<Proxy> NewProxy(const Url* url, const std::string& src);
  std::string protocol_;
  std::string host_;
  uint16_t port_ = 0;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::string src_;
};

// "nil URL", "empty host" or the port error; a URL without port gets 8443.
common::Result<Proxy> NewProxy(const Url* url, const std::string& src);

// A proxy setting's text with any user information replaced by the masked form, for logs.
std::string MaskProxyText(const std::string& text);

}  // namespace hollis::proxydiscovery
