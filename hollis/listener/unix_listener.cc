/*
 * Creates the process's unix-socket listener and its single-instance lock.
 * createUnixSocketListener clears the path, binds a non-blocking socket, restricts its mode, and
 * only then listens. Each failure returns an error naming the step and the path, and the
 * AutoCloseFd closes the socket on every early return. CreateSingleAppLock returns a descriptor
 * holding an exclusive flock on the lock file.
 */
#include "hollis/listener/unix_listener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/log/logger.h"

namespace hollis::listener {
namespace {

// Produces messages such as "bind <path>: <strerror text>".
common::Error SysError(const std::string& op, const std::string& path, int err) {
  return common::Error(op + " " + path + ": " + std::strerror(err));
}

}  // namespace

common::Result<kj::AutoCloseFd> createUnixSocketListener(const std::string& path) {
  std::error_code ec;
  // A path that does not exist is not an error, so the first start proceeds without needing a
  // stale socket to clear.
  std::filesystem::remove_all(path, ec);
  if (ec) {
    common::Error err("remove " + path + ": " + ec.message());
    common::log::Log("Failed to remove socket file: " + err.message());
    return err;
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed, so the copy below relies on at least one byte of sun_path staying free for the
  // terminating zero.
  if (path.size() >= sizeof(addr.sun_path)) {
    return common::Error("listen unix " + path + ": socket path too long");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  // SOCK_NONBLOCK makes accept() return at once instead of blocking the event loop; CLOEXEC keeps
  // the socket out of child processes.
  kj::AutoCloseFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return SysError("socket for", path, errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return SysError("bind", path, errno);
  }
  // Nobody can connect before listen(), so tightening the mode here leaves no window.
  if (::chmod(path.c_str(), 0600) != 0) return SysError("chmod", path, errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return SysError("listen", path, errno);
  return fd;
}

common::Result<kj::AutoCloseFd> CreateSingleAppLock(const common::layout::HollisPathConfig& paths) {
  // The umask can narrow the 0666 mode.
  kj::AutoCloseFd fd(::open(paths.LockFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return SysError("open", paths.LockFile, errno);
  // LOCK_NB makes the call fail at once when another open description holds the lock, rather than
  // waiting for it.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return SysError("flock", paths.LockFile, errno);
  return fd;
}

}  // namespace hollis::listener
