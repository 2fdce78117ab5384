#pragma once

#include <cstdint>
#include <functional>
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

// Calls `visit(path, error text)` for each path under `folder` that is not a folder
// (recursively, in byte order of names; links to folders are not descended, folders that cannot
// be read are skipped): the text is empty for a regular file, which is listed. Nothing is kept
// between calls beyond the names of the folders being walked. A stop ends the walk: `visit` gets
// `folder` with "context canceled" and the result is false.
using WalkVisitor = std::function<void(const std::string& path, const std::string& error)>;
bool WalkFolderRecursive(std::stop_token ctx, const std::string& folder, const WalkVisitor& visit);

// WalkFolderRecursive gathered: the files listed and a map from each visited path to its text.
struct FolderListing {
  std::vector<std::string> files;
  std::map<std::string, std::string> errors;
};
FolderListing ListFilesInFolderRecursive(std::stop_token ctx, const std::string& folder);

}  // namespace brantle::filefetch
