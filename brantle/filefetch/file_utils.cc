#include "brantle/filefetch/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fs/errno_text.h"
#include "common/fs/unique_fd.h"
#include "common/log/logger.h"

namespace brantle::filefetch {
namespace {

using common::Error;
using common::Result;
using common::fs::PathErrorText;

constexpr char kContextCanceled[] = "context canceled";

std::string joinChild(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The names in `folder`, sorted; nothing when it cannot be read.
std::vector<std::string> readNames(const std::string& folder, bool& readable) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  readable = dir != nullptr;
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Returns false when the walk was cancelled.
bool walk(std::stop_token& ctx, const std::string& path, const WalkVisitor& visit) {
  if (ctx.stop_requested()) {
    common::log::Log("ctx.Done() triggered");
    return false;
  }
  struct stat lst;
  if (::lstat(path.c_str(), &lst) != 0) {
    visit(path, PathErrorText("lstat", path, errno));
    return true;
  }
  if (S_ISDIR(lst.st_mode)) {
    bool readable = true;
    for (const auto& name : readNames(path, readable)) {
      if (!walk(ctx, joinChild(path, name), visit)) return false;
    }
    return true;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    visit(path, PathErrorText("stat", path, errno));
  } else if (S_ISDIR(st.st_mode)) {
    // A link to a folder: not descended and not listed.
  } else if (!S_ISREG(st.st_mode)) {
    visit(path, NotRegularFileText(path));
  } else {
    visit(path, "");
  }
  return true;
}

}  // namespace

Result<bool> IsDir(const std::string& path) {
  // The system would read the path only up to the NUL: another path than the one asked for.
  if (path.find('\0') != std::string::npos) {
    return Error("stat " + path + ": the path holds a NUL byte");
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error(PathErrorText("stat", path, errno));
  return S_ISDIR(st.st_mode);
}

uint64_t FolderFreeBytes(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

bool IsFileExist(const std::string& path) {
  struct stat st;
  return !(::stat(path.c_str(), &st) != 0 && errno == ENOENT);
}

Result<std::string> ReadFile(const std::string& path) {
  common::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Error(PathErrorText("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error(PathErrorText("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Error(NotRegularFileText(path));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(PathErrorText("read", path, errno));
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

std::string NotRegularFileText(const std::string& path) {
  return "Path: " + path + " is not a regular file.";
}

bool WalkFolderRecursive(std::stop_token ctx, const std::string& folder, const WalkVisitor& visit) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    visit(folder, PathErrorText("stat", folder, errno));
    return true;
  }
  // The requested folder itself is entered even when it is given through a link.
  bool readable = true;
  for (const auto& name : readNames(folder, readable)) {
    if (!walk(ctx, joinChild(folder, name), visit)) {
      visit(folder, kContextCanceled);
      return false;
    }
  }
  return true;
}

FolderListing ListFilesInFolderRecursive(std::stop_token ctx, const std::string& folder) {
  FolderListing out;
  WalkFolderRecursive(std::move(ctx), folder,
                      [&](const std::string& path, const std::string& error) {
                        if (error.empty()) out.files.push_back(path);
                        out.errors[path] = error;
                      });
  return out;
}

}  // namespace brantle::filefetch
