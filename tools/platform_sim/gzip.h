#pragma once

#include <string>
#include <string_view>

namespace platform_sim {

// True when `data` starts with the gzip magic bytes.
bool LooksGzipped(std::string_view data);
// Compressing and decompressing live in common/util/gzip.h.

}  // namespace platform_sim
