#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"

namespace brantle::filefetch {

// Packs `files` into a new zip archive at `archivePath` (which must not exist; its folder should
// be owner-only): one Deflate entry per file in order, named by the path as listed, each encrypted
// with WinZip AES-256 under `password` unless `disableEncryption`. Files are streamed from disk
// one at a time and only regular files are read. Any failure (a file that cannot be read, a stop)
// fails the whole archive and leaves no file at `archivePath`. The written archive is mode 0600.
common::Status CompressFilesList(std::stop_token ctx, const std::vector<std::string>& files,
                                 const std::string& password, bool disableEncryption,
                                 const std::string& archivePath);

}  // namespace brantle::filefetch
