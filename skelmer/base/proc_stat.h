#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skelmer {

// What the tool reads of one process from "<proc>/<pid>/stat".
struct ProcStat {
  pid_t pid = 0;
  pid_t parentPid = 0;
  std::string imageName;        // the command name, lower-cased
  char state = '?';             // 'Z' and 'X' are processes that have ended
  std::uint64_t startTime = 0;  // clock ticks after boot: tells a reused PID from the original

  bool Ended() const { return state == 'Z' || state == 'X'; }
};

// Parses a stat record. The command name ends at the first ")" after the first "(" (a name that
// holds ")" therefore does not parse). An error leaves `out` as far as it was filled.
common::Status ParseStatText(std::string_view text, ProcStat& out);

// Reads and parses "<procRoot>/<pid>/stat".
common::Status ReadProcStat(const std::string& procRoot, pid_t pid, ProcStat& out);

// The image name that a process started under `name` shows in its stat record: the kernel keeps
// at most 15 bytes of a command name, and ParseStatText lower-cases it.
std::string ImageNameFor(std::string_view name);

}  // namespace skelmer
