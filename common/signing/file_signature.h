#pragma once

#include <string>

#include "common/credentials/credential_loader.h"
#include "common/error.h"
#include "common/http/header_map.h"

namespace common::signing {

// BuildSignature over a body that is the content of the file at `path`, read in one streaming
// pass (the file is never held whole).
Result<std::string> BuildSignatureOfFile(const http::HeaderMap& header, const std::string& path,
                                         std::string_view sharedSecret);

// GenerateSignature for a body in a file: "HmacSHA256 Signature=<sig>", "" when the key is
// unreadable, an error when the file cannot be read.
Result<std::string> GenerateSignatureOfFile(const credentials::CredentialLoader& loader,
                                            const http::HeaderMap& header, const std::string& path);

}  // namespace common::signing
