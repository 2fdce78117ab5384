#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/signing/orv_header_service.h"

namespace hollis::proxy {

inline constexpr char kS3ProxyProvider[] = "s3-proxy";
inline constexpr char kExtensibleIngressProvider[] = "extensible-ingress";

// "https://" + host + the request target's path, query and fragment, with every "_clientId_" in
// them replaced by the client id. The host is never touched.
std::string HttpsUrl(const std::string& host, const std::string& target,
                     const std::string& clientId);

// Whether the host is the region's API host ("<region>.api." or "<region>.api.main." + domain)
// or storage host ("<region>.storage." / "<region>.storage.main." + domain).
bool IsApiHost(const std::string& host, const std::string& domain);
bool IsStorageHost(const std::string& host, const std::string& domain);

// The header service with the two providers registered ("extensible-ingress" first).
std::unique_ptr<common::signing::OrvHeaderService> NewHeaderService(
    std::shared_ptr<const common::credentials::CredentialLoader> loader, std::string clientId,
    std::string domain);

}  // namespace hollis::proxy
