/*
 * Resolves relative paths from outside beneath a base folder descriptor without following any
 * symbolic link. SplitBeneath and RelativeBeneath check paths by their text first.
 * OpenParentBeneath and OpenBeneath then try a single openat2 call with RESOLVE_BENEATH |
 * RESOLVE_NO_SYMLINKS. When the kernel cannot serve that call, or a folder must be created, they
 * walk the path instead, with one openat(O_NOFOLLOW) per element. Each system failure becomes an
 * Error whose identity tells a link or escape, a missing element and other failures apart.
 */
#include "common/fs/beneath.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fs/errno_text.h"
#include "common/layout/path_util.h"

namespace common::fs {
namespace {

// ELOOP comes from a link met under O_NOFOLLOW or RESOLVE_NO_SYMLINKS. EXDEV comes from openat2
// when resolution would leave the base. Both are therefore reported as kErrLink.
Error errnoError(std::string_view op, std::string_view what, int err) {
  const char* id = kErrSystem;
  if (err == ELOOP || err == EXDEV) id = kErrLink;
  if (err == ENOENT) id = kErrNotFound;
  return Error::WithId(id, PathErrorText(op, what, err));
}

// openat2 beneath `dirFd` without links; -1 with errno set on failure.
int openat2Beneath(int dirFd, const std::string& rel, int flags, mode_t mode) {
  struct open_how how;
  // Zeroing the whole struct keeps stray bytes out of the fields the kernel checks.
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags);
  // openat2 refuses a nonzero mode with EINVAL unless O_CREAT or O_TMPFILE is given.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    // A call interrupted by a signal fails with EINTR and is simply retried. The raw syscall
    // returns long, which is narrowed to int on return.
    fd = ::syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// True when openat2 is unusable here (old kernel, a seccomp filter) rather than refusing.
bool openat2Unavailable(int err) { return err == ENOSYS || err == EPERM || err == E2BIG; }

// O_NOFOLLOW covers only the last element, so callers pass a single name. Interrupted calls are
// retried.
int openatNoFollow(int dirFd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Joins the first `count` elements with "/", for messages that name the path up to a failing
// folder. For example, {"a","b","c"} with 2 gives "a/b".
std::string joinElements(const std::vector<std::string>& elements, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += elements[i];
  }
  return out;
}

// Walks the folders element by element, each opened with O_NOFOLLOW, creating missing ones when
// asked. Returns the last folder opened O_RDONLY.
Result<UniqueFd> walkFolders(int baseFd, const std::vector<std::string>& folders,
                             bool createMissing, mode_t dirMode) {
  // Reopening the base as "." gives a descriptor this function owns. The caller's base therefore
  // stays open, and an empty folder list still returns a usable folder.
  UniqueFd current(openatNoFollow(baseFd, ".", O_RDONLY | O_DIRECTORY, 0));
  if (!current.valid()) return errnoError("open", ".", errno);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string& name = folders[i];
    int fd = openatNoFollow(current.get(), name, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0 && errno == ENOENT && createMissing) {
      // EEXIST is accepted because the folder may have appeared after the failed open. The reopen
      // below still refuses it if it is a link.
      if (::mkdirat(current.get(), name.c_str(), dirMode) != 0 && errno != EEXIST) {
        return errnoError("mkdir", joinElements(folders, i + 1), errno);
      }
      fd = openatNoFollow(current.get(), name, O_RDONLY | O_DIRECTORY, 0);
    }
    // O_NOFOLLOW on a link gives ELOOP; O_DIRECTORY on a link may give ENOTDIR first.
    if (fd < 0 && errno == ENOTDIR) {
      struct stat st;
      // Looking at the element itself tells a link from an ordinary file standing in the way. A
      // link is reported as ELOOP, and so as kErrLink.
      if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        errno = ELOOP;
      } else {
        errno = ENOTDIR;
      }
    }
    if (fd < 0) return errnoError("open", joinElements(folders, i + 1), errno);
    // Replacing `current` closes the folder above, so only one folder descriptor is held at a
    // time.
    current = UniqueFd(fd);
  }
  return current;
}

}  // namespace

Result<std::vector<std::string>> SplitBeneath(std::string_view rel) {
  // A NUL would cut the name short where the system reads it, so the path that was checked and the
  // path that was opened would differ.
  if (rel.find('\0') != std::string_view::npos) {
    return Error::WithId(kErrBadPath, "path holds a NUL byte");
  }
  if (!rel.empty() && rel.front() == '/') {
    return Error::WithId(kErrBadPath, "path is absolute: " + std::string(rel));
  }
  std::vector<std::string> elements;
  std::size_t start = 0;
  // Running until start equals the size also examines the piece after the last slash. Empty
  // pieces, from "//" or a trailing slash, are dropped, so both "a//b" and "a/b/" give two
  // elements.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view element = rel.substr(start, end - start);
    // Only whole "." or ".." elements are refused, so names such as "..data.json" and "..b" pass.
    if (element == "." || element == "..") {
      return Error::WithId(kErrBadPath, "path holds a \"" + std::string(element) +
                                            "\" element: " + std::string(rel));
    }
    if (!element.empty()) elements.emplace_back(element);
    start = end + 1;
  }
  if (elements.empty()) return Error::WithId(kErrBadPath, "path is empty");
  return elements;
}

Result<std::string> RelativeBeneath(std::string_view base, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Error::WithId(kErrBadPath, "path holds a NUL byte");
  }
  if (path.empty() || path.front() != '/') {
    return Error::WithId(kErrBadPath, "path is not absolute: " + std::string(path));
  }
  // The path is not cleaned, so "/opt/agent/conf/../x" is refused here rather than normalised.
  auto elements = SplitBeneath(path.substr(1));
  if (!elements.ok()) return elements.error();
  // "/" cleans to "/". Its remainder is empty, so the split fails and the base has no elements;
  // any path with one or more elements is then inside it.
  auto baseElements = SplitBeneath(layout::CleanPath(base).substr(1));
  std::vector<std::string> baseParts;
  if (baseElements.ok()) baseParts = std::move(baseElements.value());  // "/" has none
  // Strictly inside means the path has at least one element more than the base, so base
  // "/opt/agent" refuses "/opt/agent" itself.
  if (elements->size() <= baseParts.size()) {
    return Error::WithId(kErrBadPath, "path is not inside the base: " + std::string(path));
  }
  for (std::size_t i = 0; i < baseParts.size(); ++i) {
    // Comparing whole elements keeps "/opt/agentx/x.json" out of base "/opt/agent", which a
    // string-prefix test would let in.
    if ((*elements)[i] != baseParts[i]) {
      return Error::WithId(kErrBadPath, "path is not inside the base: " + std::string(path));
    }
  }
  std::string rel;
  // The elements after the base are joined again, so "/opt/agent//conf/x.json" gives
  // "conf/x.json".
  for (std::size_t i = baseParts.size(); i < elements->size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += (*elements)[i];
  }
  return rel;
}

Result<BeneathParent> OpenParentBeneath(int baseFd, std::string_view rel, bool createMissing,
                                        mode_t dirMode, ResolveWith how) {
  auto elements = SplitBeneath(rel);
  if (!elements.ok()) return elements.error();
  // SplitBeneath never returns an empty list, so back() exists. The last element is returned
  // unopened, and the rest are the folders to open.
  std::string name = elements->back();
  elements->pop_back();
  if (how == ResolveWith::kBest) {
    // For a one-element path the parent is the base itself, opened as ".".
    std::string parentRel = elements->empty() ? "." : joinElements(*elements, elements->size());
    int fd = openat2Beneath(baseFd, parentRel, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd >= 0) return BeneathParent{UniqueFd(fd), std::move(name)};
    int err = errno;
    // Falls back to the element walk when openat2 is unusable, or when a folder is missing and may
    // be created, which openat2 cannot do. Any other refusal, such as a link, is returned as
    // final.
    bool tryElements = openat2Unavailable(err) || (err == ENOENT && createMissing);
    if (!tryElements) return errnoError("open", parentRel, err);
  }
  auto dir = walkFolders(baseFd, *elements, createMissing, dirMode);
  if (!dir.ok()) return dir.error();
  return BeneathParent{std::move(dir.value()), std::move(name)};
}

Result<UniqueFd> OpenBeneath(int baseFd, std::string_view rel, int flags, mode_t mode,
                             ResolveWith how) {
  if (how == ResolveWith::kBest) {
    // Splitting first refuses ".", "..", NUL and absolute paths as kErrBadPath, even where openat2
    // would have resolved them inside the base.
    auto checked = SplitBeneath(rel);
    if (!checked.ok()) return checked.error();
    std::string path(rel);
    int fd = openat2Beneath(baseFd, path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    // Only an unusable openat2 leads to the fallback; a refusal such as ELOOP or EXDEV is returned
    // to the caller.
    if (!openat2Unavailable(errno)) return errnoError("open", path, errno);
  }
  auto parent = OpenParentBeneath(baseFd, rel, false, 0, ResolveWith::kElements);
  if (!parent.ok()) return parent.error();
  // O_NOFOLLOW on the last element makes a final link fail with ELOOP, a dangling link included
  // and even under O_CREAT. Nothing is then created at the link's target.
  int fd = openatNoFollow(parent->dir.get(), parent->name, flags, mode);
  if (fd < 0) return errnoError("open", rel, errno);
  return UniqueFd(fd);
}

Result<std::optional<struct stat>> LstatBeneath(int baseFd, std::string_view rel, ResolveWith how) {
  auto parent = OpenParentBeneath(baseFd, rel, false, 0, how);
  if (!parent.ok()) return parent.error();
  struct stat st;
  // AT_SYMLINK_NOFOLLOW reports a link as itself. Only a missing last element gives an empty
  // result, because OpenParentBeneath has already failed on any missing folder along the way.
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return errnoError("lstat", rel, errno);
  }
  return std::optional<struct stat>(st);
}

// The base is opened with plain open, retried on EINTR like the other opens.
Result<UniqueFd> OpenBaseFolder(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errnoError("open", path, errno);
  return UniqueFd(fd);
}

}  // namespace common::fs
