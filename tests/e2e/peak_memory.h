#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace e2e {

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline int64_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream rest(line.substr(field.size() + 1));
      int64_t kib = -1;
      rest >> kib;
      return kib;
    }
  }
  return -1;
}

// Starts a new peak of the process's resident memory (its VmHWM falls to its VmRSS); returns the
// resident KiB it starts from.
inline int64_t ResetPeakKiB(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  return StatusKiB(pid, "VmRSS");
}

}  // namespace e2e
