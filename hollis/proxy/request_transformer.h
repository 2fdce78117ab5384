#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/signing/orv_header_service.h"

namespace hollis::proxy {

inline constexpr char kS3ProxyProvider[] = "s3-proxy";
inline constexpr char kExtensibleIngressProvider[] = "extensible-ingress";

// Whether the host is the region's API host ("<region>.api." or "<region>.api.main." + domain)
// or storage host ("<region>.storage." / "<region>.storage.main." + domain).
bool IsApiHost(const std::string& host, const std::string& domain);
bool IsStorageHost(const std::string& host, const std::string& domain);

// The header service with the two providers registered ("extensible-ingress" first).
std::unique_ptr<common::signing::OrvHeaderService> NewHeaderService(
    std::shared_ptr<const common::credentials::CredentialLoader> loader, std::string clientId,
    std::string domain);

}  // namespace hollis::proxy
