#pragma once

#include <string>

#include "brantle/platformclient/http_transport.h"
#include "brantle/platformclient/ingress_sdk.h"
#include "common/error.h"

namespace brantle::platformclient {

// Reads last_successful_heartbeat_info.json: "URL", "ServerType" and "Region" (key case ignored,
// other keys ignored). Every failure (path, open, read, decoding) is logged here and returned.
common::Result<CommunicationData> ReadCommunicationData(const std::string& path);

// The two server types whose URL names a web proxy.
inline constexpr std::string_view kServerTypeProxy = "ProxyServer_TypeProxy";
inline constexpr std::string_view kServerTypeCollector = "ProxyServer_TypeCollector";

// Parses a proxy URL; user and password (percent-decoded) are split off for basic proxy
// authorisation. A URL without a scheme is taken as http.
common::Result<ProxySettings> ParseProxyURL(const std::string& text);

// `text` with any password in its user info replaced by "xxxxx", for log lines. The user info runs
// to the last "@", so a password holding "/", "?" or "#" is masked too.
std::string RedactURL(const std::string& text);

}  // namespace brantle::platformclient
