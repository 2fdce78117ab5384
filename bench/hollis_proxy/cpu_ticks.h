#pragma once

#include <sys/types.h>

#include <vector>

namespace bench {

// CPU time (user + system) a process and its children that are still running have used so far,
// in microseconds, from /proc.
double CpuMicros(pid_t pid);
// The process and its running children (nginx's master and workers).
std::vector<pid_t> WithChildren(pid_t pid);

}  // namespace bench
