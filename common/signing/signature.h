#pragma once

#include <string>
#include <string_view>

#include "common/credentials/credential_loader.h"
#include "common/error.h"
#include "common/http/header_map.h"

namespace common::signing {

inline constexpr std::string_view kAuthorizationPrefix = "HmacSHA256 Signature=";

// Base64 HMAC-SHA256, keyed by `sharedSecret`, over Domain-ID, Message-ID, Event-Type and
// Event-Subtype (first values, absent ones empty) followed by the body bytes.
std::string BuildSignature(const http::HeaderMap& header, std::string_view data,
                           std::string_view sharedSecret);

// "HmacSHA256 Signature=<sig>" keyed by the host's hashed key, or "" when the key is unreadable
// (the request still goes out, with an empty Authorization).
std::string GenerateSignature(const credentials::CredentialLoader& loader,
                              const http::HeaderMap& header, std::string_view data);

}  // namespace common::signing
