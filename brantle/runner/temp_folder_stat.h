#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "common/error.h"

namespace brantle::runner {

// The disk budget of one script execution: bytes written so far against a limit, and the refusal
// that ended it. Shared by the output writers of the running command; thread-safe.
class TempFolderStat final {
 public:
  using FreeBytesFn = std::function<uint64_t()>;
  explicit TempFolderStat(FreeBytesFn diskFreeBytes);

  // Adds `n` unless that would pass the limit ("disk limit exceeded for writer: sum / limit
  // bytes"); reaching the limit exactly is allowed.
  common::Status AddBytes(uint64_t n);
  void RemoveBytes(uint64_t n);
  // Total 0, no error; the limit stays.
  void Reset();

  uint64_t DiskLimit() const;
  void SetDiskLimit(uint64_t limit);
  std::optional<common::Error> LastError() const;
  void SetLastError(common::Error error);
  uint64_t TotalSizeBytes() const;
  uint64_t DiskFreeBytes() const { return diskFreeBytes_(); }

 private:
  mutable std::mutex mu_;
  uint64_t totalSizeBytes_ = 0;
  uint64_t diskLimit_ = 0;
  std::optional<common::Error> lastError_;
  FreeBytesFn diskFreeBytes_;
};

// Bytes available to unprivileged users on the file system holding the working folder; 0 when
// that cannot be read.
uint64_t WorkingDirFreeBytes();

}  // namespace brantle::runner
