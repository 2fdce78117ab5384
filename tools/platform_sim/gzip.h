#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace platform_sim {

// True when `data` starts with the gzip magic bytes.
bool LooksGzipped(std::string_view data);
// Decompresses a gzip stream (concatenated members included). Refuses output beyond `maxOutput`.
common::Result<std::string> Gunzip(std::string_view data, size_t maxOutput = size_t{1} << 30);
// Test helper and the inverse of Gunzip.
std::string Gzip(std::string_view data);

}  // namespace platform_sim
