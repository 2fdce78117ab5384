#pragma once

#include <cstdint>
#include <string>

namespace common {

// Settings the platform leaves to each installation. Each has a build-time default and an
// environment override, read on every call so tests can set them per process.
//   ORVANE_INGRESS_DOMAIN      platform ingress domain (region hosts are "<region>.api.<domain>")
//   ORVANE_ARCHIVE_PASSWORD    password of encrypted fetched-file archives (eight capital letters)
//   ORVANE_FETCH_BYTE_LIMIT    most bytes one file fetch reads into its archive (a decimal number;
//                              a value that is not one gives the default)
std::string IngressDomain();
std::string ArchivePassword();
uint64_t FetchByteLimit();

// The variable of the archive password: a secret, kept out of every child's environment.
inline constexpr char kArchivePasswordVariable[] = "ORVANE_ARCHIVE_PASSWORD";

}  // namespace common
