#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace platform_sim {

common::Result<std::string> ReadWholeFile(const std::filesystem::path& path);
// Writes through a temporary file in the same folder and renames it into place; `mode` applies
// from the start so a key is never readable by others, not even briefly.
common::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content,
                               unsigned mode = 0644);

}  // namespace platform_sim
