#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"

namespace platform_sim {

// Opens a stored zip archive the way the platform does (with the archive password, or with none
// when `password` is empty) and lists its entries in order:
// [{"name","size","compressedSize","method","encryption","sha256","content"}], "encryption" being
// "none" or "aes256", "method" "deflate" or "store", and "content" the entry's text when it is
// UTF-8 of at most 4 KiB. Fails when the archive or any entry cannot be read.
common::Result<nlohmann::json> ListArchiveEntries(const std::string& bytes,
                                                  const std::string& password);

}  // namespace platform_sim
