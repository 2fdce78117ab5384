/*
 * Provides the file operations of an upgrade: ReplaceFile installs a new binary in one rename, and
 * Copy copies or moves files and folder trees. ReplaceFile goes through the OsFuncs and FileFuncs
 * interfaces, so tests can make single steps fail. copyToTempFile creates a temporary file beside
 * the target, copies the source into it in chunks, sets the mode, flushes and closes it;
 * ReplaceFile then renames it over the target and flushes the folder. Copy uses system calls
 * directly and dispatches to copyFile or copyDir, and copyDir calls back into Copy for each entry.
 * Errors read "<op> <path>: <errno text>".
 */
#include "skelmer/files/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <random>
#include <vector>

#include "skelmer/base/errno_text.h"

namespace skelmer {
namespace {

using common::Error;
using common::Result;
using common::Status;

// One ReadAt per chunk, one "Read" log line per call. An 8192-byte file takes two reads: a full
// one, then one of zero bytes that reports end of file.
constexpr std::size_t kChunk = 8192;

Error SysError(const std::string& op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// The folder the temporary file goes into, since rename(2) cannot cross file systems. For example,
// "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string ParentFolder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes an open file when the scope ends, unless released.
class FdCloser final {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  // A negative descriptor, as from a failed open, is skipped; the result of close is ignored here.
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  // No copies, so each descriptor has a single owner and is closed at most once.
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller so the destructor leaves it alone; copyFile uses this to
  // see close's own error.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Copies `source` into a new temporary file in `dir` and returns its path. On failure no
// temporary file stays behind.
Result<std::string> copyToTempFile(Logger& logger, const std::string& dir, OsFuncs& os,
                                   const std::string& source, mode_t mode) {
  // The file is "<dir>/bootstrap-update<random decimal>", so it lands in the target's folder.
  auto created = os.CreateTemp(dir, "bootstrap-update");
  if (!created.ok()) {
    logger.Printf("Failed to create temp file: {}", created.error().message());
    return created.error();
  }
  std::unique_ptr<FileFuncs> temp = std::move(*created);
  const std::string tempName = temp->Name();
  logger.Printf("Temp Dir: {}", dir);
  logger.Printf("Temp File name: {}", tempName);

  // Every failure after creation ends here. The temporary file is closed (whatever state it is in)
  // and removed by name. The original error e is returned even if the removal fails, so the caller
  // sees the first cause.
  auto fail = [&](Error e) -> Result<std::string> {
    (void)temp->Close();
    if (auto st = os.Remove(tempName); !st.ok()) {
      logger.Printf("Failed to remove temp file: {}: {}", tempName, st.error().message());
    }
    return e;
  };

  // The source is opened only after the temporary file exists, so a missing source still creates a
  // temporary file, which `fail` then removes.
  auto opened = os.Open(source);
  if (!opened.ok()) {
    logger.Printf("Failed to open {} file: {}", source, opened.error().message());
    return fail(opened.error());
  }
  std::unique_ptr<FileFuncs> in = std::move(*opened);
  std::array<char, kChunk> buf;
  std::int64_t offset = 0;
  // The same offset addresses source and temporary file. For 8193 bytes: 8192 read and written at
  // offset 0, then 1 byte at offset 8192 together with end of file, then the loop breaks.
  for (;;) {
    ReadOutcome r = in->ReadAt(buf, offset);
    if (r.error) {
      logger.Printf("Failed to read {} at offset {}: {}", source, offset, r.error->message());
      (void)in->Close();
      return fail(*r.error);
    }
    logger.Printf("Read {} bytes from {} at offset {}", r.count, source, offset);
    // At end of file the count can be zero, so an empty source writes nothing and logs no "Wrote"
    // line.
    if (r.count > 0) {
      auto written = temp->WriteAt(std::span<const char>(buf.data(), r.count), offset);
      if (!written.ok()) {
        logger.Printf("Failed to write at offset {} in file {}: {}", offset, tempName,
                      written.error().message());
        (void)in->Close();
        return fail(written.error());
      }
      logger.Printf("Wrote {} bytes at offset {} in file {}", *written, offset, tempName);
      offset += static_cast<std::int64_t>(r.count);
    }
    // End of file is checked only after writing, because the last ReadAt can return bytes together
    // with end of file.
    if (r.endOfFile) break;
  }
  (void)in->Close();
  // CreateTemp made the file 0600. The mode is set before the rename, so the target never shows up
  // with the temporary mode.
  if (auto st = temp->Chmod(mode); !st.ok()) return fail(st.error());
  if (auto st = temp->Sync(); !st.ok()) {
    logger.Printf("Failed to flush temp file {}: {}", tempName, st.error().message());
    return fail(st.error());
  }
  // Close's result is checked, because a failed close can report a write that did not reach the
  // file.
  if (auto st = temp->Close(); !st.ok()) return fail(st.error());
  return tempName;
}

// O_TRUNC cuts an existing, longer destination down to the copied length. The open mode applies
// only when the file is created (and goes through the umask), so the fchmod below gives an
// existing destination the source's mode too, for example a 0644 backup becoming 0750.
Status copyFile(const std::string& source, const std::string& destination) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return SysError("stat", source, errno);
  if (S_ISDIR(st.st_mode)) return Error(fmt::format("{} is not a directory, must be file", source));
  FdCloser in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return SysError("open", source, errno);
  // Keeps the permission, set-ID and sticky bits and drops the file-type bits.
  const mode_t mode = st.st_mode & 07777;
  FdCloser out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) return SysError("open", destination, errno);
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", source, errno);
    if (n == 0) break;
    // write can take fewer bytes than asked, so the rest of the chunk is offered again until all n
    // bytes are out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return SysError("write", destination, errno);
      done += w;
    }
  }
  // The backup must be on disk before the file it backs up is replaced.
  if (::fsync(out.get()) != 0) return SysError("fsync", destination, errno);
  if (::fchmod(out.get(), mode) != 0) return SysError("chmod", destination, errno);
  // `in` closes in its destructor; `out` is released so that its close error is returned.
  if (::close(out.release()) != 0) return SysError("close", destination, errno);
  return Status::Ok();
}

// An existing destination folder is merged into and keeps its own mode. The names are all gathered
// before any copying, so that a move does not change the folder while readdir walks it. Each entry
// goes through Copy, which recurses into subfolders, and the first failure stops the walk. With
// `move`, the source tree is removed only after every entry has been copied.
Status copyDir(const std::string& source, const std::string& destination, bool move) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return SysError("stat", source, errno);
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{} is not a directory", source));
  const mode_t mode = st.st_mode & 07777;
  if (::mkdir(destination.c_str(), mode) == 0) {
    // mkdir drops the set-ID and sticky bits and applies the umask.
    (void)::chmod(destination.c_str(), mode);
  } else if (errno != EEXIST) {
    return SysError("mkdir", destination, errno);
  }
  std::vector<std::string> entries;
  if (DIR* dir = ::opendir(source.c_str()); dir != nullptr) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") entries.push_back(std::move(name));
    }
    ::closedir(dir);
  }
  for (const auto& name : entries) {
    if (auto s = Copy(source + "/" + name, destination + "/" + name, move); !s.ok()) return s;
  }
  if (move) {
    std::error_code ec;
    std::filesystem::remove_all(source, ec);
    if (ec) return Error(fmt::format("remove {}: {}", source, ec.message()));
  }
  return Status::Ok();
}

}  // namespace

// Close sets fd_ to -1, so the destructor closes only a descriptor that Close has not.
RealFileFuncs::~RealFileFuncs() {
  if (fd_ >= 0) ::close(fd_);
}

Status RealFileFuncs::Close() {
  // A second Close reports EINVAL, which reads as "invalid argument".
  if (fd_ < 0) return SysError("close", name_, EINVAL);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return SysError("close", name_, errno);
  return Status::Ok();
}

// Calls pread until the buffer is full or pread returns 0, each call continuing at offset + count.
// On an error, the bytes counted so far come back along with it, and copyToTempFile then discards
// them.
ReadOutcome RealFileFuncs::ReadAt(std::span<char> buf, std::int64_t offset) {
  ReadOutcome r;
  while (r.count < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + r.count, buf.size() - r.count,
                        static_cast<off_t>(offset + static_cast<std::int64_t>(r.count)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = SysError("read", name_, errno);
      return r;
    }
    if (n == 0) {
      r.endOfFile = true;
      break;
    }
    r.count += static_cast<std::size_t>(n);
  }
  return r;
}

// Repeats pwrite on partial writes. On success the result is always buf.size().
Result<std::size_t> RealFileFuncs::WriteAt(std::span<const char> buf, std::int64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pwrite(fd_, buf.data() + done, buf.size() - done,
                         static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write", name_, errno);
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status RealFileFuncs::Sync() {
  if (::fsync(fd_) != 0) return SysError("fsync", name_, errno);
  return Status::Ok();
}

Status RealFileFuncs::Chmod(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return SysError("chmod", name_, errno);
  return Status::Ok();
}

// O_EXCL fails when the name already exists, and that case alone retries with a new random number,
// up to 10000 times. Any other error ends at once. O_NOFOLLOW refuses a symbolic link as the last
// component, and 0600 is passed as the creation mode.
Result<std::unique_ptr<FileFuncs>> RealOsFuncs::CreateTemp(const std::string& dir,
                                                           const std::string& pattern) {
  std::random_device rd;
  for (int tries = 0; tries < 10000; ++tries) {
    const std::string name = fmt::format("{}/{}{}", dir, pattern, rd());
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::unique_ptr<FileFuncs>(new RealFileFuncs(fd, name));
    if (errno != EEXIST) return SysError("open", name, errno);
  }
  return Error(fmt::format("open {}/{}*: too many existing temporary files", dir, pattern));
}

Result<std::unique_ptr<FileFuncs>> RealOsFuncs::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  return std::unique_ptr<FileFuncs>(new RealFileFuncs(fd, path));
}

Status RealOsFuncs::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  return Status::Ok();
}

Status RealOsFuncs::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Names both paths, unlike SysError's single path.
    return Error(fmt::format("rename {} {}: {}", from, to, ErrnoText(errno)));
  }
  return Status::Ok();
}

// fsync on the folder's own descriptor is what puts its entries, such as a completed rename, on
// disk.
Status RealOsFuncs::SyncFolder(const std::string& dir) {
  FdCloser fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return SysError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return SysError("fsync", dir, errno);
  return Status::Ok();
}

Status ReplaceFile(Logger& logger, OsFuncs& os, const std::string& source,
                   const std::string& target, mode_t mode) {
  const std::string folder = ParentFolder(target);
  // The temporary file is already flushed, closed and given `mode` when this returns.
  auto temp = copyToTempFile(logger, folder, os, source, mode);
  if (!temp.ok()) return temp.error();
  if (auto st = os.Rename(*temp, target); !st.ok()) {
    logger.Printf("Failed to rename \"{}\" to \"{}\": {}", *temp, target, st.error().message());
    // After a failed rename the temporary file is removed, and the rename's error is returned even
    // if that removal fails.
    if (auto rm = os.Remove(*temp); !rm.ok()) {
      logger.Printf("Failed to remove temp file: {}: {}", *temp, rm.error().message());
    }
    return st;
  }
  logger.Printf("Renamed \"{}\" to \"{}\"", *temp, target);
  if (auto st = os.SyncFolder(folder); !st.ok()) {
    logger.Printf("Failed to flush folder {}: {}", folder, st.error().message());
    return st;
  }
  return Status::Ok();
}

// stat follows symbolic links, so a link to a folder is copied as a folder. With `move`, a file's
// source is unlinked only after the copy has succeeded, and the unlink's result is ignored.
Status Copy(const std::string& source, const std::string& destination, bool move) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return SysError("stat", source, errno);
  if (S_ISDIR(st.st_mode)) return copyDir(source, destination, move);
  if (auto s = copyFile(source, destination); !s.ok()) return s;
  if (move) (void)::unlink(source.c_str());
  return Status::Ok();
}

}  // namespace skelmer
