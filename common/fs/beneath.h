#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fs/unique_fd.h"

namespace common::fs {

// Paths that come from outside are resolved beneath a base folder's descriptor, element by
// element, and never through a symbolic link: a link planted anywhere on the way (a folder link,
// "link/..", a dangling final link) is refused instead of followed.

// Error identities (match with Error::Is).
inline constexpr char kErrBadPath[] = "fs.bad_path";    // NUL, ".", "..", absolute, empty
inline constexpr char kErrLink[] = "fs.link";           // a symbolic link (or an escape) on the way
inline constexpr char kErrNotFound[] = "fs.not_found";  // an element does not exist
inline constexpr char kErrSystem[] = "fs.system";       // any other failure of the system

// How to resolve: the kernel's openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) when it is there
// and falling back to one openat(O_NOFOLLOW) per element; or always element by element.
enum class ResolveWith { kBest, kElements };

// The elements of a relative path. Refuses an empty or absolute path, a NUL byte and "." or ".."
// elements; repeated slashes are skipped. "..data.json" is an ordinary name.
Result<std::vector<std::string>> SplitBeneath(std::string_view rel);

// `path` (absolute) relative to `base` (absolute), for resolving beneath the base. Refuses a NUL,
// "." and ".." elements in `path` (it is not cleaned: what is checked is what is opened) and a
// path that is not strictly inside `base`. `base` itself is cleaned lexically.
Result<std::string> RelativeBeneath(std::string_view base, std::string_view path);

// The folder holding the last element of `rel`, opened O_RDONLY|O_DIRECTORY (so it can be
// fsynced), and that element's name. With `createMissing`, folders that do not exist are made
// with `dirMode` (before the process mask).
struct BeneathParent {
  UniqueFd dir;
  std::string name;
};
Result<BeneathParent> OpenParentBeneath(int baseFd, std::string_view rel, bool createMissing,
                                        mode_t dirMode = 0755,
                                        ResolveWith how = ResolveWith::kBest);

// Opens `rel` beneath `baseFd` with `flags` (O_NOFOLLOW and O_CLOEXEC are added; `mode` is used
// with O_CREAT). No element, the last included, may be a symbolic link.
Result<UniqueFd> OpenBeneath(int baseFd, std::string_view rel, int flags, mode_t mode = 0,
                             ResolveWith how = ResolveWith::kBest);

// lstat of `rel` beneath `baseFd`: nothing when the last element does not exist, an error when a
// folder on the way is missing or is a link.
Result<std::optional<struct stat>> LstatBeneath(int baseFd, std::string_view rel,
                                                ResolveWith how = ResolveWith::kBest);

// Opens an absolute folder path (links followed: the base is the administrator's choice) as a
// descriptor to resolve beneath.
Result<UniqueFd> OpenBaseFolder(const std::string& path);

}  // namespace common::fs
