#pragma once

#include <cstddef>
#include <string>

namespace common::fs {

// A small file (settings, certificates) read without blocking: opened non-blocking, taken only when
// it is a regular file of 1 to `maxBytes` bytes, so a FIFO or device placed at its path cannot
// stall the loop.
struct SmallFile {
  enum class Problem { kNone, kMissing, kDirectory, kNotRegular, kEmpty, kTooLarge, kUnreadable };
  Problem problem = Problem::kNone;
  std::string text;
  std::string reason;  // the system's reason when unreadable
};

SmallFile ReadSmallRegularFile(const std::string& path, size_t maxBytes);

// "not present", "a directory", "empty", ... for messages that name the file themselves.
std::string Describe(const SmallFile& file);

}  // namespace common::fs
