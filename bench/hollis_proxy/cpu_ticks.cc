/*
 * Measures a process's CPU time from /proc. StatFields splits one /proc/<pid>/stat line.
 * WithChildren scans every numeric /proc entry for processes whose parent is the given pid, which
 * finds direct children only. CpuMicros sums user and system ticks over that set and converts them
 * to microseconds.
 */
#include "cpu_ticks.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {
namespace {

// Fields after the command name of /proc/<pid>/stat: state is the first, ppid the second, utime
// and stime the 12th and 13th.
std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  // The command name may contain spaces or parentheses, so the split starts after the last ')' and
  // skips the space that follows it.
  auto close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 2));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

std::vector<pid_t> WithChildren(pid_t pid) {
  std::vector<pid_t> out = {pid};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto fields = StatFields(std::stoi(name));
    if (fields.size() > 1 && std::stoi(fields[1]) == pid) out.push_back(std::stoi(name));
  }
  return out;
}

double CpuMicros(pid_t pid) {
  static const double kMicrosPerTick = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  double ticks = 0;
  for (pid_t p : WithChildren(pid)) {
    auto fields = StatFields(p);
    if (fields.size() > 12) ticks += std::stod(fields[11]) + std::stod(fields[12]);
  }
  return ticks * kMicrosPerTick;
}

}  // namespace bench
