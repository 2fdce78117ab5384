#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brantle::runner {

// Streams the zlib-decompressed content of `path` to `sink` in chunks; never holds it whole.
common::Status InflateFile(const std::string& path,
                           const std::function<common::Status(std::string_view)>& sink);

}  // namespace brantle::runner
