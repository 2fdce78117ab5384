/*
 * Reads process facts from /proc for the profilers. StatFields splits a pid's stat line after the
 * command name and feeds both the whole-table listing and the per-process CPU figure.
 * ListProcesses builds one entry from each numeric /proc directory, and TreeOf walks those entries
 * by parent id in memory. ProcessTree instead calls Children once per process, and the /proc
 * version of Children relists all of /proc each time.
 */
#include "brantle/profiler/proc_table.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace brantle::profiler {

using common::Error;
using common::Result;

namespace {

// The fields of /proc/<pid>/stat after the command name, so that index 0 is the state (field 3).
Result<std::vector<std::string>> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // A process that has exited has no stat file, so it reads as not found.
  if (!in || !std::getline(in, line)) return Error("process " + std::to_string(pid) + " not found");
  // The command name may hold blanks and parentheses; it ends at the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return Error("malformed stat line");
  // For "42 (my (x) job) S 1 ...", the text after the last ')' yields fields "S", "1" and so on.
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

Result<double> UptimeSeconds() {
  std::ifstream in("/proc/uptime");
  double up = 0;
  if (!(in >> up)) return Error("could not read /proc/uptime");
  return up;
}

}  // namespace

int ProcFsTable::CountCpus() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

std::vector<ProcEntry> ListProcesses() {
  std::vector<ProcEntry> all;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit names are processes; entries such as "self" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    auto fields = StatFields(pid);
    // state 3, ppid 4, starttime 22 (1-based, counting pid and comm).
    if (!fields || fields->size() < 20 || (*fields)[0].empty()) continue;
    all.push_back({pid, static_cast<pid_t>(std::strtol((*fields)[1].c_str(), nullptr, 10)),
                   (*fields)[0][0], std::strtoull((*fields)[19].c_str(), nullptr, 10)});
  }
  return all;
}

std::vector<pid_t> TreeOf(const std::vector<ProcEntry>& all, pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& e : all) children.emplace(e.ppid, e.pid);
  std::vector<pid_t> tree;
  std::vector<pid_t> stack{root};
  // A bound keeps a table with a loop (pid reuse while listing) from running forever.
  while (!stack.empty() && tree.size() <= all.size()) {
    const pid_t pid = stack.back();
    stack.pop_back();
    tree.push_back(pid);
    auto [first, last] = children.equal_range(pid);
    std::vector<pid_t> direct;
    for (auto it = first; it != last; ++it) direct.push_back(it->second);
    // Children are pushed in reverse so the first-listed one pops first. With children 5 then 7
    // under root 1, the tree is 1, then 5 and its descendants, then 7.
    stack.insert(stack.end(), direct.rbegin(), direct.rend());
  }
  return tree;
}

std::vector<pid_t> ProcTable::Tree(pid_t root) { return ProcessTree(*this, root); }

std::vector<pid_t> ProcFsTable::Children(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& e : ListProcesses()) {
    if (e.ppid == pid) children.push_back(e.pid);
  }
  return children;
}

Result<double> ProcFsTable::CpuPercent(pid_t pid) {
  auto fields = StatFields(pid);
  // utime 14, stime 15, starttime 22, delayacct_blkio_ticks 42 (1-based, counting pid and comm).
  if (!fields) return fields.error();
  // 40 fields reach index 39, which is field 42, the block-I/O delay.
  if (fields->size() < 40) return Error("short stat line");
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto at = [&](int field) { return std::strtod((*fields)[field - 3].c_str(), nullptr); };
  // Ticks become seconds. For example, utime 300 plus stime 100 plus delay 0 at 100 ticks per
  // second gives 4 s.
  const double cpu = (at(14) + at(15) + at(42)) / ticks;
  auto up = UptimeSeconds();
  if (!up) return up.error();
  // The process's age is uptime minus its start after boot. With uptime 1000 s and a start at
  // 98000 ticks, the age is 20 s, so 4 s of CPU gives 20 percent.
  const double elapsed = *up - at(22) / ticks;
  if (elapsed <= 0) return 0.0;
  return 100 * cpu / elapsed;
}

Result<int64_t> ProcFsTable::ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  int64_t size = 0;
  int64_t resident = 0;
  if (!(in >> size >> resident)) return Error("process " + std::to_string(pid) + " not found");
  // The second statm field counts resident pages. For example, 2500 pages of 4096 bytes make
  // 10240000 bytes.
  return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

std::vector<pid_t> ProcessTree(ProcTable& table, pid_t root) {
  std::vector<pid_t> tree;
  // Depth first; a bound keeps a looping table from running forever.
  std::vector<pid_t> stack{root};
  while (!stack.empty() && tree.size() < 100000) {
    const pid_t pid = stack.back();
    stack.pop_back();
    tree.push_back(pid);
    auto children = table.Children(pid);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return tree;
}

}  // namespace brantle::profiler
