#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "skelmer/base/logger.h"

namespace skelmer {

// What one ReadAt gave: a count, and end of file (possibly with a count above zero) or an error.
struct ReadOutcome {
  std::size_t count = 0;
  bool endOfFile = false;
  std::optional<common::Error> error;
};

// An open file, as ReplaceFile uses it.
class FileFuncs {
 public:
  virtual ~FileFuncs() = default;
  virtual common::Status Close() = 0;
  virtual std::string Name() const = 0;
  virtual ReadOutcome ReadAt(std::span<char> buf, std::int64_t offset) = 0;
  virtual common::Result<std::size_t> WriteAt(std::span<const char> buf, std::int64_t offset) = 0;
  // Flushes the content to the disk, so that a rename cannot outlive the bytes it names.
  virtual common::Status Sync() = 0;
  virtual common::Status Chmod(mode_t mode) = 0;
};

// The file-system operations ReplaceFile needs.
class OsFuncs {
 public:
  virtual ~OsFuncs() = default;
  // A new file "<dir>/<pattern><random decimal>", created exclusively with mode 0600.
  virtual common::Result<std::unique_ptr<FileFuncs>> CreateTemp(const std::string& dir,
                                                                const std::string& pattern) = 0;
  virtual common::Result<std::unique_ptr<FileFuncs>> Open(const std::string& path) = 0;
  virtual common::Status Remove(const std::string& path) = 0;
  virtual common::Status Rename(const std::string& from, const std::string& to) = 0;
  // Flushes a folder's entries, so that a rename in it survives a crash.
  virtual common::Status SyncFolder(const std::string& dir) = 0;
};

class RealFileFuncs final : public FileFuncs {
 public:
  RealFileFuncs(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~RealFileFuncs() override;

  common::Status Close() override;
  std::string Name() const override { return name_; }
  ReadOutcome ReadAt(std::span<char> buf, std::int64_t offset) override;
  common::Result<std::size_t> WriteAt(std::span<const char> buf, std::int64_t offset) override;
  common::Status Sync() override;
  common::Status Chmod(mode_t mode) override;

 private:
  int fd_;
  std::string name_;
};

class RealOsFuncs final : public OsFuncs {
 public:
  common::Result<std::unique_ptr<FileFuncs>> CreateTemp(const std::string& dir,
                                                        const std::string& pattern) override;
  common::Result<std::unique_ptr<FileFuncs>> Open(const std::string& path) override;
  common::Status Remove(const std::string& path) override;
  common::Status Rename(const std::string& from, const std::string& to) override;
  common::Status SyncFolder(const std::string& dir) override;
};

// Puts a copy of `source` under `target` in one step: the bytes go to a temporary file beside the
// target, which gets `mode`, is flushed and renamed over the target; then the folder is flushed.
// A failure leaves the target as it was and removes the temporary file.
common::Status ReplaceFile(Logger& logger, OsFuncs& os, const std::string& source,
                           const std::string& target, mode_t mode = 0600);

// Copies a file (flushed, ending with the source's mode) or a folder tree, merging into an
// existing folder; with `move`, removes the source after a successful copy.
common::Status Copy(const std::string& source, const std::string& destination, bool move);

}  // namespace skelmer
