#include "brantle/runner/byte_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brantle::runner {

using common::Error;
using common::Status;

namespace {
Error Errno(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }
}  // namespace

FdWriter::~FdWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status FdWriter::Write(std::string_view bytes) {
  if (fd_ < 0) return Error("write: file already closed");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

Status FdWriter::Close() {
  if (fd_ < 0) return Error("close: file already closed");
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Errno("close");
  return Status::Ok();
}

common::Result<std::unique_ptr<FdWriter>> CreateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errno("open " + path);
  return std::make_unique<FdWriter>(fd);
}

}  // namespace brantle::runner
