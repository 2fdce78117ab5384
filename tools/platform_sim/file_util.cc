/*
 * Reads a file whole into a string, and writes one by filling a sibling "<path>.tmp" and then
 * renaming it over the target, so readers see either the old content or the new. Each failure
 * returns an Error that names the path and the system message.
 */
#include "tools/platform_sim/file_util.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform_sim {

common::Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream out;
  // Streaming the whole buffer reads up to end of file; only bad() is checked, since reaching the
  // end is the normal finish.
  out << in.rdbuf();
  if (in.bad()) return common::Error(fmt::format("read {} failed", path.string()));
  return out.str();
}

common::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content,
                               unsigned mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return common::Error(fmt::format("create {}: {}", tmp.string(), std::strerror(errno)));
  // O_CREAT leaves an existing temp file's mode alone.
  ::fchmod(fd, mode);
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at `done`. EINTR retries; any other
  // failure, or a zero return, closes and removes the temp file.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return common::Error(fmt::format("write {}: {}", tmp.string(), std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  // The rename runs only after a clean close, so a failed close never replaces the target.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return common::Error(fmt::format("write {}: {}", path.string(), std::strerror(err)));
  }
  return common::Status::Ok();
}

}  // namespace platform_sim
