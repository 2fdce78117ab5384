/*
 * Reads host and process figures from /proc-style files and /etc/os-release. Each reader takes its
 * root path and returns nullopt when the file cannot be opened or is too short. PercentBetween
 * turns two cumulative readings, such as two ReadMachineCpu results taken some time apart, into a
 * whole percentage.
 */
#include "hollis/metrics/host_stats.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace hollis::metrics {

// Parses the aggregate first line of stat and sums at most eight tick counters; idle is the fourth
// counter plus the fifth when present. Example: 100 5 50 800 20 gives total 975, idle 820 and busy
// 155.
std::optional<CpuTimes> ReadMachineCpu(const std::string& procRoot) {
  std::ifstream in(procRoot + "/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  std::vector<uint64_t> v;
  uint64_t x = 0;
  for (int i = 0; i < 8 && (in >> x); ++i) v.push_back(x);
  if (v.size() < 4) return std::nullopt;
  CpuTimes t;
  for (uint64_t f : v) t.total += f;
  uint64_t idle = v[3] + (v.size() > 4 ? v[4] : 0);
  t.busy = t.total - idle;
  return t;
}

std::optional<MemoryFigures> ReadMemory(const std::string& procRoot) {
  std::ifstream in(procRoot + "/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  MemoryFigures m;
  bool total = false, avail = false;
  while (in >> key >> value >> unit) {
    if (key == "MemTotal:") {
      // meminfo values are in kB, so multiplying by 1024 gives bytes: 2048 becomes 2097152.
      m.total = value * 1024;
      total = true;
    } else if (key == "MemAvailable:") {
      m.available = value * 1024;
      avail = true;
    }
  }
  if (!total || !avail) return std::nullopt;
  return m;
}

std::optional<uint64_t> ReadProcessCpuTicks(const std::string& procRoot) {
  std::ifstream in(procRoot + "/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name sits in parentheses and may itself hold spaces or ')', so fields are split
  // only after the last ')'; the +2 skips that character and the space after it.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // Fields after the name start at "state" (3rd field); utime and stime are the 14th and 15th.
  if (fields.size() < 13) return std::nullopt;
  return std::stoull(fields[11]) + std::stoull(fields[12]);
}

std::optional<uint64_t> ReadProcessRssBytes(const std::string& procRoot) {
  std::ifstream in(procRoot + "/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return std::nullopt;
  // statm's second field counts resident pages, so 2500 pages of 4096 bytes give 10240000 bytes.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::optional<PlatformInfo> ReadPlatformInfo(const std::string& osRelease) {
  std::ifstream in(osRelease);
  if (!in) return std::nullopt;
  PlatformInfo p;
  std::string line;
  auto value = [](std::string v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    return v;
  };
  std::string idLike;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    std::string v = value(line.substr(eq + 1));
    if (k == "ID") p.name = v;
    if (k == "ID_LIKE") idLike = v;
    if (k == "VERSION_ID") p.version = v;
  }
  // Family is the first word of ID_LIKE, so "rhel centos fedora" gives rhel; without ID_LIKE it
  // repeats ID.
  p.family = idLike.empty() ? p.name : idLike.substr(0, idLike.find(' '));
  return p;
}

int64_t PercentBetween(uint64_t busyBefore, uint64_t busyAfter, uint64_t totalBefore,
                       uint64_t totalAfter) {
  // Returns 0 when total did not advance or busy went backwards. Example: busy 100 to 155 over
  // total 1000 to 1500 gives 100*55/500 = 11.
  if (totalAfter <= totalBefore || busyAfter < busyBefore) return 0;
  return static_cast<int64_t>(100.0 * static_cast<double>(busyAfter - busyBefore) /
                              static_cast<double>(totalAfter - totalBefore));
}

}  // namespace hollis::metrics
