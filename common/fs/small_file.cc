#include "common/fs/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common::fs {
namespace {

using Problem = SmallFile::Problem;

SmallFile Failed(Problem problem, std::string reason = {}) {
  SmallFile out;
  out.problem = problem;
  out.reason = std::move(reason);
  return out;
}

// Reads up to one byte more than `maxBytes`, so a file that grew since fstat is still noticed.
SmallFile ReadOpen(int fd, size_t maxBytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failed(Problem::kUnreadable, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Failed(Problem::kDirectory);
  if (!S_ISREG(st.st_mode)) return Failed(Problem::kNotRegular, "not a regular file");
  if (st.st_size == 0) return Failed(Problem::kEmpty);
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return Failed(Problem::kTooLarge);
  // Read in pieces: these files are read on every lookup and are normally a few hundred bytes,
  // so a buffer of the whole limit would cost far more than the file.
  SmallFile out;
  char piece[4096];
  size_t got = 0;
  while (got <= maxBytes) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed(Problem::kUnreadable, std::strerror(errno));
    if (n == 0) break;
    out.text.append(piece, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  if (got > maxBytes) return Failed(Problem::kTooLarge);
  return out;
}

}  // namespace

SmallFile ReadSmallRegularFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return Failed(Problem::kMissing);
    return Failed(Problem::kUnreadable, std::strerror(errno));
  }
  SmallFile out = ReadOpen(fd, maxBytes);
  ::close(fd);
  return out;
}

std::string Describe(const SmallFile& file) {
  switch (file.problem) {
    case Problem::kNone:
      return "read";
    case Problem::kMissing:
      return "not present";
    case Problem::kDirectory:
      return "a directory";
    case Problem::kNotRegular:
      return "not a regular file";
    case Problem::kEmpty:
      return "empty";
    case Problem::kTooLarge:
      return "too large";
    case Problem::kUnreadable:
      return file.reason;
  }
  return file.reason;
}

}  // namespace common::fs
