#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common::util {

// `data` as one gzip member at the default level, of any size (fed to zlib in pieces). An error
// when zlib cannot start or fails on the way: a body that is not whole is never returned.
Result<std::string> Gzip(std::string_view data);

// Gzip with the input fed in pieces of at most `chunk` bytes (Gzip uses 1 GiB); lets tests cross
// piece boundaries without gigabytes of input.
Result<std::string> GzipInChunks(std::string_view data, std::size_t chunk);

// Gzip for callers that build known-good documents (tests, tools): empty on failure.
std::string GzipCompress(std::string_view data);

// The bytes of a gzip stream (concatenated members included). Refuses output beyond `maxOutput`
// and streams that are broken or cut short.
Result<std::string> GzipDecompress(std::string_view data, std::size_t maxOutput);

}  // namespace common::util
