/*
 * Sums the sizes of the regular files under the configured folder on each Increment and keeps the
 * last complete total. Walking and storing happen under the figures mutex, so Get waits for a walk
 * in progress.
 */
#include "brantle/profiler/disk_space_profiler.h"

#include <filesystem>

namespace brantle::profiler {

namespace fs = std::filesystem;

void DiskSpaceProfiler::Clear() {
  std::lock_guard lock(figures_.ProfilerMutex);
  figures_.ClearFigures();
}

void DiskSpaceProfiler::Configure(const ConfigValue& value) {
  const auto* folder = std::get_if<std::string>(&value);
  if (folder == nullptr) return;
  std::lock_guard lock(figures_.ProfilerMutex);
  Directory = *folder;
}

std::map<std::string, int64_t> DiskSpaceProfiler::Get() {
  std::lock_guard lock(figures_.ProfilerMutex);
  return {{"diskSpaceUsed", static_cast<int64_t>(figures_.Total)}};
}

void DiskSpaceProfiler::Increment() {
  std::lock_guard lock(figures_.ProfilerMutex);
  // An empty folder means none is configured, so nothing is walked and Total stays as it was.
  if (Directory.empty()) return;
  std::error_code ec;
  double sum = 0;
  fs::recursive_directory_iterator it(Directory, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    // The iterator itself descends into directories. Symlinks and other non-regular entries add
    // nothing.
    if (fs::is_directory(status)) continue;
    if (fs::is_regular_file(status)) {
      const auto size = it->file_size(ec);
      if (ec) break;
      sum += static_cast<double>(size);
    }
  }
  // A walk that failed anywhere keeps the previous figure.
  if (!ec) figures_.Total = sum;
}

}  // namespace brantle::profiler
