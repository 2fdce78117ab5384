#include "common/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/fs/errno_text.h"
#include "common/fs/unique_fd.h"
#include "common/layout/path_util.h"
#include "common/text/go_format.h"

namespace common::fs {
namespace {

constexpr int kReplaceTries = 4;
constexpr std::chrono::seconds kReplacePause{1};

using text::Quote;

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

std::string folderOf(const std::string& filename) {
  auto slash = filename.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return filename.substr(0, slash);
}

std::string baseOf(const std::string& filename) {
  auto slash = filename.rfind('/');
  return slash == std::string::npos ? filename : filename.substr(slash + 1);
}

}  // namespace

Status ChmodFunc::Chmod(int fd, const std::string& name, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return Error(PathErrorText("chmod", name, errno));
  return Status::Ok();
}

Status fsReplaceFileProvider::ReplaceFile(int dirFd, const std::string& source,
                                          const std::string& destination) {
  if (::renameat(dirFd, source.c_str(), dirFd, destination.c_str()) != 0) {
    return Error("rename " + source + " " + destination + ": " + ErrnoText(errno));
  }
  return Status::Ok();
}

Status FsAtomicProvider::WriteFile(const std::string& filename, std::string_view content) {
  std::string name = baseOf(filename);
  if (name.empty() || name == "." || name == "..") {
    return Error("atomic: cannot create temp file: open " + filename + ".tmp: is a directory");
  }
  std::string folder = folderOf(filename);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    return Error("atomic: cannot create temp file: " +
                 PathErrorText("open", filename + ".tmp", errno));
  }
  return WriteFileAt(dir.get(), name, filename, content);
}

Result<std::string> FsAtomicProvider::writeTempFile(int dirFd, const std::string& name,
                                                    const std::string& shownTemp,
                                                    std::string_view content,
                                                    const AtomicWriteOptions& options) {
  std::string temp = name + ".tmp";
  // A leftover or planted "<name>.tmp" (a link included) goes; unlinkat never follows a link.
  if (::unlinkat(dirFd, temp.c_str(), 0) != 0 && errno != ENOENT) {
    return Error("atomic: cannot create temp file: " + PathErrorText("remove", shownTemp, errno));
  }
  UniqueFd fd(
      ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return Error("atomic: cannot create temp file: " + PathErrorText("open", shownTemp, errno));
  }
  Status st;
  if (options.uid || options.gid) {
    if (::fchown(fd.get(), options.uid.value_or(static_cast<uid_t>(-1)),
                 options.gid.value_or(static_cast<gid_t>(-1))) != 0) {
      st = Error("atomic: cannot set owner on tempfile " + Quote(shownTemp) + ": " +
                 ErrnoText(errno));
    }
  }
  if (st.ok()) {
    Status chmodded = Acl_.Chmod(fd.get(), shownTemp, options.mode);
    if (!chmodded.ok()) {
      st = Error("atomic: cannot set permissions on tempfile " + Quote(shownTemp) + ": " +
                 chmodded.error().message());
    }
  }
  if (st.ok()) {
    Status written = writeAll(fd.get(), content);
    if (!written.ok()) {
      st = Error("atomic: cannot write data to tempfile " + Quote(shownTemp) + ": write " +
                 shownTemp + ": " + written.error().message());
    }
  }
  if (st.ok() && ::fsync(fd.get()) != 0) {
    st = Error("atomic: can't flush tempfile " + Quote(shownTemp) + ": " +
               PathErrorText("sync", shownTemp, errno));
  }
  int closeErr = ::close(fd.Release()) == 0 ? 0 : errno;
  if (st.ok() && closeErr != 0) {
    st = Error("atomic: can't close tempfile " + Quote(shownTemp) + ": " +
               PathErrorText("close", shownTemp, closeErr));
  }
  if (!st.ok()) {
    ::unlinkat(dirFd, temp.c_str(), 0);
    return st.error();
  }
  return temp;
}

Status FsAtomicProvider::WriteFileAt(int dirFd, const std::string& name,
                                     const std::string& shownName, std::string_view content,
                                     const AtomicWriteOptions& options, std::stop_token stop) {
  const std::string shownTemp = shownName + ".tmp";
  auto temp = writeTempFile(dirFd, name, shownTemp, content, options);
  if (!temp.ok()) return temp.error();
  Status last;
  for (int attempt = 0; attempt < kReplaceTries; ++attempt) {
    last = replaceFileProvider_.ReplaceFile(dirFd, *temp, name);
    if (last.ok()) {
      // The rename is durable only once the folder is flushed; a failure here leaves the new
      // content in place, so it is not reported as a failed write.
      (void)::fsync(dirFd);
      return Status::Ok();
    }
    clock_.SleepFor(kReplacePause, stop);
  }
  ::unlinkat(dirFd, temp->c_str(), 0);
  return Error("atomic: cannot replace " + Quote(shownName) + " with tempfile " + Quote(shownTemp) +
               ": " + last.error().message());
}

}  // namespace common::fs
