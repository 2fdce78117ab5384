#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"

namespace brantle::filefetch {

// Small file helpers of the fetcher. Links are followed unless said otherwise.

// Whether `path` is a folder; an error when it cannot be examined ("stat <path>: <reason>"),
// a path holding a NUL byte among them.
common::Result<bool> IsDir(const std::string& path);

// Bytes available to unprivileged users on the file system holding `folder`; 0 when that cannot
// be read.
uint64_t FolderFreeBytes(const std::string& folder);

// False only when `path` does not exist.
bool IsFileExist(const std::string& path);

// The whole content of a file.
common::Result<std::string> ReadFile(const std::string& path);

// An error text for a path that exists but is not a regular file (a FIFO, a device, a socket):
// such paths are never read, since reading them may never end.
std::string NotRegularFileText(const std::string& path);

// The regular file under `folder` (recursively, in byte order of names; links to folders are not
// descended, folders that cannot be read are skipped) and a map from each visited non-folder to an
// error text (empty for a file that was listed). A stop ends the walk with "context canceled"
// stored under `folder`.
struct FolderListing {
  std::vector<std::string> files;
  std::map<std::string, std::string> errors;
};
FolderListing ListFilesInFolderRecursive(std::stop_token ctx, const std::string& folder);

}  // namespace brantle::filefetch
