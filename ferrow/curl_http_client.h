#pragma once

#include <memory>

#include "ferrow/http_client.h"

namespace ferrow {

// The libcurl client: HTTPS only, the system's trusted roots, bodies up to 16 MiB.
std::unique_ptr<HttpClient> NewCurlHttpClient(const ClientSettings& settings);

}  // namespace ferrow
