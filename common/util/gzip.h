#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common::util {

// `data` as one gzip member at the default level; empty only if zlib cannot start.
std::string GzipCompress(std::string_view data);

// The bytes of a gzip stream (concatenated members included). Refuses output beyond `maxOutput`
// and streams that are broken or cut short.
Result<std::string> GzipDecompress(std::string_view data, std::size_t maxOutput);

}  // namespace common::util
