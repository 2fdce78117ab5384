#pragma once

#include <string>

namespace common {

// Settings the platform leaves to each installation. Each has a build-time default and an
// environment override, read on every call so tests can set them per process.
//   ORVANE_INGRESS_DOMAIN      platform ingress domain (region hosts are "<region>.api.<domain>")
//   ORVANE_ARCHIVE_PASSWORD    password of encrypted fetched-file archives (eight capital letters)
std::string IngressDomain();
std::string ArchivePassword();

}  // namespace common
