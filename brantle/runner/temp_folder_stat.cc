/*
 * Tracks one execution's byte count against a limit under a single mutex, together with the last
 * refusal and a callback for free disk space. Every accessor takes the lock, so writers on several
 * threads see one consistent total.
 */
#include "brantle/runner/temp_folder_stat.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

namespace brantle::runner {

TempFolderStat::TempFolderStat(FreeBytesFn diskFreeBytes)
    : diskFreeBytes_(std::move(diskFreeBytes)) {}

common::Status TempFolderStat::AddBytes(uint64_t n) {
  std::lock_guard lock(mu_);
  // Written so that a huge `n` cannot wrap around.
  if (n > diskLimit_ || totalSizeBytes_ > diskLimit_ - n) {
    return common::Error(fmt::format("disk limit exceeded for writer: {} / {} bytes",
                                     totalSizeBytes_ + n, diskLimit_));
  }
  totalSizeBytes_ += n;
  return common::Status::Ok();
}

void TempFolderStat::RemoveBytes(uint64_t n) {
  std::lock_guard lock(mu_);
  // Removing more than is counted stops at 0 instead of wrapping.
  totalSizeBytes_ = n > totalSizeBytes_ ? 0 : totalSizeBytes_ - n;
}

void TempFolderStat::Reset() {
  std::lock_guard lock(mu_);
  totalSizeBytes_ = 0;
  lastError_.reset();
}

uint64_t TempFolderStat::DiskLimit() const {
  std::lock_guard lock(mu_);
  return diskLimit_;
}

void TempFolderStat::SetDiskLimit(uint64_t limit) {
  std::lock_guard lock(mu_);
  diskLimit_ = limit;
}

std::optional<common::Error> TempFolderStat::LastError() const {
  std::lock_guard lock(mu_);
  return lastError_;
}

void TempFolderStat::SetLastError(common::Error error) {
  std::lock_guard lock(mu_);
  lastError_ = std::move(error);
}

uint64_t TempFolderStat::TotalSizeBytes() const {
  std::lock_guard lock(mu_);
  return totalSizeBytes_;
}

uint64_t WorkingDirFreeBytes() {
  struct statvfs st {};
  if (::statvfs(".", &st) != 0) return 0;
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace brantle::runner
