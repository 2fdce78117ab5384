#include "ferrow/file_set.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ferrow/exit_error.h"

namespace ferrow {
namespace {

common::Error WriteFailed(const std::string& why) {
  return ExitError(4, "Unable to write config file:\n" + why);
}

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Writes `f` to a new temp file in `folder`; returns its path.
common::Result<std::string> WriteTemp(const std::string& folder, const OutputFile& f) {
  std::string path = folder + "." + f.name + ".tmp-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return WriteFailed(Errno("open", folder + f.name));
  auto fail = [&](const std::string& what) -> common::Error {
    auto e = WriteFailed(Errno(what, folder + f.name));
    close(fd);
    unlink(path.c_str());
    return e;
  };
  if (fchmod(fd, f.mode) != 0) return fail("chmod");
  std::size_t done = 0;
  while (done < f.bytes.size()) {
    ssize_t n = write(fd, f.bytes.data() + done, f.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) return fail("fsync");
  if (close(fd) != 0) {
    auto e = WriteFailed(Errno("close", folder + f.name));
    unlink(path.c_str());
    return e;
  }
  return path;
}

void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

common::Status WriteFileSet(const std::string& folder, const std::vector<OutputFile>& files) {
  for (const auto& f : files) {
    if ((folder + f.name).find("../") != std::string::npos) {
      return ExitError(3, "Only absolute path is accepted.");
    }
  }
  std::vector<std::string> temps;
  auto removeTemps = [&temps](std::size_t from) {
    for (std::size_t i = from; i < temps.size(); ++i) unlink(temps[i].c_str());
  };
  for (const auto& f : files) {
    auto temp = WriteTemp(folder, f);
    if (!temp) {
      removeTemps(0);
      return temp.error();
    }
    temps.push_back(std::move(*temp));
  }
  // Hard links keep the old files reachable until every new one is in place, so that a failed
  // rename can put the old set back. Only a missing old file goes without one: any other link
  // failure ends the write before anything is replaced, since a later rollback would take the
  // new file for one that had no predecessor and delete it.
  std::vector<std::string> backups(files.size());
  auto dropBackups = [&backups]() {
    for (const auto& b : backups) {
      if (!b.empty()) unlink(b.c_str());
    }
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string target = folder + files[i].name;
    const std::string backup = folder + "." + files[i].name + ".old";
    unlink(backup.c_str());
    if (link(target.c_str(), backup.c_str()) == 0) {
      backups[i] = backup;
    } else if (errno != ENOENT) {
      auto e = WriteFailed(Errno("link", target));
      removeTemps(0);
      dropBackups();
      return e;
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string target = folder + files[i].name;
    if (rename(temps[i].c_str(), target.c_str()) != 0) {
      auto e = WriteFailed(Errno("rename", target));
      removeTemps(i);
      for (std::size_t j = 0; j < i; ++j) {
        const std::string done = folder + files[j].name;
        if (backups[j].empty()) {
          unlink(done.c_str());
        } else if (rename(backups[j].c_str(), done.c_str()) == 0) {
          backups[j].clear();
        }
      }
      dropBackups();
      return e;
    }
  }
  dropBackups();
  SyncFolder(folder);
  return common::Status::Ok();
}

common::Result<std::string> OutputFolder(const std::string& filepath) {
  std::string folder;
  if (!filepath.empty()) {
    folder = filepath + "/";
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) {
      return ExitError(2, "Unable to get current working directory:\n" + ec.message());
    }
    folder = cwd.string() + "/";
  }
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    return ExitError(1, "Path does not exist: " + folder);
  }
  return folder;
}

}  // namespace ferrow
