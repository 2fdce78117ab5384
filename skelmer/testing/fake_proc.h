#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "testing/temp_dir.h"

namespace skelmer::testing {

// A process table laid out like /proc in a temporary folder: "<pid>/stat" and "<pid>/exe".
class FakeProc final {
 public:
  struct Entry {
    pid_t pid = 0;
    pid_t parent = 1;
    std::string command;  // as the kernel shows it (at most 15 bytes)
    std::string exe;      // link target; empty for none (kernel threads)
    char state = 'S';
    std::uint64_t startTime = 1000;
  };

  void Add(const Entry& e) const;
  void Remove(pid_t pid) const;
  // Writes a stat record as given (for malformed records).
  void AddRawStat(pid_t pid, const std::string& text) const;
  std::string root() const { return dir_.path().string(); }

 private:
  testing_support::TempDir dir_;
};

// A stat record with the given fields and plausible others.
std::string StatLine(pid_t pid, const std::string& command, char state, pid_t parent,
                     std::uint64_t startTime);

}  // namespace skelmer::testing
