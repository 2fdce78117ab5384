/*
 * Keeps the server selector's files current on the event loop. Start opens a non-blocking inotify
 * descriptor on each file's parent folder, reads the servers once, then installs an observer and
 * the watch chain. Each time the descriptor turns readable, drainEvents empties the queue and
 * watch re-reads the servers if an event named a watched file or events were lost.
 */
#include "hollis/ingress/conf_monitor.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/log/logger.h"

namespace hollis::ingress {
namespace {

std::string JoinDirs(const std::vector<std::string>& dirs) {
  std::string out;
  for (const auto& d : dirs) out += (out.empty() ? "" : ", ") + d;
  return out;
}

}  // namespace

// The watch chain goes first since it waits on the observer, and the observer goes before the
// descriptor it watches is closed.
ConfMonitor::~ConfMonitor() {
  task_ = nullptr;
  observer_ = nullptr;
  if (fd_ >= 0 && ::close(fd_) != 0) {
    common::log::Log("Can't close config file watcher for files " + JoinDirs(dirs_) + ": " +
                     std::strerror(errno) + ".\n");
  }
}

common::Status ConfMonitor::Start() {
  if (fd_ >= 0) return common::Status::Ok();
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0)
    return common::Error(std::string("unable to create file watcher: ") + std::strerror(errno));
  std::vector<std::string> dirs;
  for (const std::string& file : files_) {
    std::string dir = std::filesystem::path(file).parent_path().string();
    // Folders rather than files are watched, so a file missing now or replaced by rename still
    // raises events; on failure the descriptor is closed.
    if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) <
        0) {
      std::string err = std::strerror(errno);
      ::close(fd);
      return common::Error("unable to add file watcher for path " + dir + " (file " + file +
                           "): " + err);
    }
    dirs.push_back(dir);
  }
  // A failed first read fails Start while fd_ is still -1, so Start may be called again.
  if (auto read = selector_.readServersFromFile(); !read) {
    ::close(fd);
    return read;
  }
  fd_ = fd;
  dirs_ = std::move(dirs);
  observer_ = kj::heap<kj::UnixEventPort::FdObserver>(port_, fd_,
                                                      kj::UnixEventPort::FdObserver::OBSERVE_READ);
  task_ = watch().eagerlyEvaluate([](kj::Exception&& e) {
    common::log::Log(std::string("Error event from file watcher: ") + e.getDescription().cStr());
  });
  return common::Status::Ok();
}

// True when an event concerns one of the files.
bool ConfMonitor::drainEvents() {
  alignas(inotify_event) char buf[8192];
  bool relevant = false;
  while (true) {
    // The descriptor is non-blocking, so reads repeat until EAGAIN leaves the queue empty; other
    // errors are logged and count as relevant, forcing a re-read.
    ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN) {
        common::log::Log(std::string("Error event from file watcher: ") + std::strerror(errno));
        relevant = true;
      }
      return relevant;
    }
    if (n == 0) return relevant;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->mask & IN_Q_OVERFLOW) {
        common::log::Log("Error event from file watcher: event queue overflow");
        relevant = true;
      }
      // Only base names are compared, so a same-named file in any watched folder counts; each
      // record is followed by its name, len bytes long with padding.
      if (ev->len > 0) {
        for (const std::string& file : files_) {
          if (std::filesystem::path(file).filename() == ev->name) relevant = true;
        }
      }
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

kj::Promise<void> ConfMonitor::watch() {
  return observer_->whenBecomesReadable().then([this]() {
    if (drainEvents()) {
      if (auto read = selector_.readServersFromFile(); !read) {
        common::log::Log("Unable to read servers from agent config:  " + read.error().message());
      }
    }
    return watch();
  });
}

}  // namespace hollis::ingress
