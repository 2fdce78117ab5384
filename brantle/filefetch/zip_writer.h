#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"

namespace brantle::filefetch {

// Packs `files` into a new zip archive at `archivePath` (which must not exist; its folder should
// be owner-only): one Deflate entry per file in order, named by the path as listed (with the
// UTF-8 mark when it is UTF-8, else as raw bytes), each encrypted with WinZip AES-256 under
// `password` unless `disableEncryption`. Files are streamed from disk one at a time, only regular
// files are read and each at most to the size it had when opened; every byte read is charged to
// `byteBudget`. Any failure (a file that cannot be read, the budget passed, a stop) fails the
// whole archive and leaves no file at `archivePath`. The written archive is mode 0600.
common::Status CompressFilesList(std::stop_token ctx, const std::vector<std::string>& files,
                                 const std::string& password, bool disableEncryption,
                                 const std::string& archivePath, uint64_t byteBudget);

}  // namespace brantle::filefetch
