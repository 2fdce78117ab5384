/*
 * Reads host and own-process resource figures from a proc file system tree, and the operating
 * system's identity from os-release. CPU readings take two samples of cumulative counters around a
 * sleep on the injected clock, so tests can fake the wait and a stop token can cut it short; the
 * result comes from the change between the samples. Memory and resident size are single reads
 * scaled to bytes. ProcSystemStats hands out a ProcProcessStats for procRoot/self that shares its
 * clock, and ReadPlatformInformation works on its own below a given root.
 */
#include "brantle/metrics/system_stats.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

#include "common/layout/json_file.h"

namespace brantle::metrics {
namespace {

using common::Error;
using common::Result;

// Sums of cumulative /proc/stat counters from one read; only the difference between two reads
// means anything.
struct CpuTimes {
  double total = 0;
  double busy = 0;
};

// The first line of /proc/stat: "cpu  user nice system idle iowait irq softirq steal guest ...".
// Guest time is already part of user and nice, so it is not added again.
Result<CpuTimes> ReadHostCpuTimes(const std::string& procRoot) {
  auto text = common::layout::ReadWholeFile(procRoot + "/stat");
  if (!text) return text.error();
  std::istringstream in(*text);
  std::string label;
  in >> label;
  if (label != "cpu") return Error("unexpected content in " + procRoot + "/stat");
  std::vector<double> v;
  double x;
  while (v.size() < 8 && in >> x) v.push_back(x);
  // Fewer than four values means there is no idle column; a missing iowait, irq, softirq or steal
  // counts as zero after the resize.
  if (v.size() < 4) return Error("unexpected content in " + procRoot + "/stat");
  v.resize(8, 0);
  CpuTimes t;
  for (double d : v) t.total += d;
  t.busy = t.total - v[3] - v[4];  // less idle and iowait
  return t;
}

// Busy share of the time that passed between two samples, kept within 0..100. Example: before
// total 1000 and busy 200, after total 1150 and busy 300 gives 100/150, about 66.7.
double BusyPercent(const CpuTimes& a, const CpuTimes& b) {
  // No busy growth, including counters that moved backwards, reports 0 before any division
  // happens.
  if (b.busy <= a.busy) return 0;
  // Busy grew but total did not; this reports full use instead of dividing by zero or by a
  // negative.
  if (b.total <= a.total) return 100;
  return std::clamp((b.busy - a.busy) / (b.total - a.total) * 100, 0.0, 100.0);
}

// utime + stime of /proc/<pid>/stat, in seconds. The command name may hold blanks and brackets,
// so fields are counted from the last ')'.
Result<double> ReadProcessCpuSeconds(const std::string& statPath) {
  auto text = common::layout::ReadWholeFile(statPath);
  if (!text) return text.error();
  size_t close = text->rfind(')');
  if (close == std::string::npos) return Error("unexpected content in " + statPath);
  std::istringstream in(text->substr(close + 1));
  std::vector<std::string> f;
  std::string s;
  while (f.size() < 13 && in >> s) f.push_back(s);
  if (f.size() < 13) return Error("unexpected content in " + statPath);
  // f[0] is field 3 (state); utime and stime are fields 14 and 15.
  double ticks = std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr);
  // The tick fields are in clock ticks; 100 per second is used only when sysconf gives no positive
  // rate.
  long hz = ::sysconf(_SC_CLK_TCK);
  return ticks / static_cast<double>(hz > 0 ? hz : 100);
}

class ProcProcessStats final : public ProcessStats {
 public:
  ProcProcessStats(common::Clock& clock, std::string dir) : clock_(clock), dir_(std::move(dir)) {}

  // Divides the process's CPU seconds by the wall time the clock actually measured, not by the
  // requested interval. There is no upper clamp, so several busy threads can read above 100.
  Result<double> CpuPercent(std::chrono::nanoseconds interval, std::stop_token stop) override {
    auto before = ReadProcessCpuSeconds(dir_ + "/stat");
    if (!before) return before.error();
    auto t0 = clock_.SteadyNow();
    if (!clock_.SleepFor(interval, stop)) return Error("context canceled");
    auto after = ReadProcessCpuSeconds(dir_ + "/stat");
    if (!after) return after.error();
    double wall = std::chrono::duration<double>(clock_.SteadyNow() - t0).count();
    // A clock that did not advance gives 0 instead of a division by zero.
    if (wall <= 0) return 0.0;
    return std::max(0.0, (*after - *before) / wall * 100);
  }

  // The second statm field is resident pages, scaled by the page size. Example: 25 pages at 4096
  // bytes give 102400.
  Result<uint64_t> ResidentBytes() override {
    auto text = common::layout::ReadWholeFile(dir_ + "/statm");
    if (!text) return text.error();
    std::istringstream in(*text);
    uint64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return Error("unexpected content in " + dir_ + "/statm");
    long page = ::sysconf(_SC_PAGESIZE);
    return resident * static_cast<uint64_t>(page > 0 ? page : 4096);
  }

 private:
  common::Clock& clock_;
  const std::string dir_;
};

// KEY=VALUE lines with optional quotes.
std::map<std::string, std::string> ParseOsRelease(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out[key] = value;
  }
  return out;
}

// Looks ID up in the table first, then only the first word of ID_LIKE; an unknown first word is
// returned as it is. For example, ID=acme with ID_LIKE="suse opensuse" gives "suse", and an empty
// ID_LIKE gives an empty family.
std::string FamilyOf(const std::string& id, const std::string& idLike) {
  static const std::map<std::string, std::string> kFamilies = {
      {"debian", "debian"},
      {"ubuntu", "debian"},
      {"linuxmint", "debian"},
      {"raspbian", "debian"},
      {"pop", "debian"},
      {"kali", "debian"},
      {"rhel", "rhel"},
      {"centos", "rhel"},
      {"rocky", "rhel"},
      {"almalinux", "rhel"},
      {"ol", "rhel"},
      {"amzn", "rhel"},
      {"fedora", "fedora"},
      {"opensuse", "suse"},
      {"opensuse-leap", "suse"},
      {"opensuse-tumbleweed", "suse"},
      {"sles", "suse"},
      {"sled", "suse"},
      {"arch", "arch"},
      {"manjaro", "arch"},
      {"alpine", "alpine"},
      {"gentoo", "gentoo"},
  };
  if (auto it = kFamilies.find(id); it != kFamilies.end()) return it->second;
  std::istringstream like(idLike);
  std::string first;
  like >> first;
  if (auto it = kFamilies.find(first); it != kFamilies.end()) return it->second;
  return first;
}

// Strips only trailing newlines, CRs and spaces.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

ProcSystemStats::ProcSystemStats(common::Clock& clock, std::string procRoot)
    : clock_(clock), procRoot_(std::move(procRoot)) {}

// A stop during the sleep returns "context canceled" without taking the second sample; the share
// is taken from counter totals, so no wall time is needed.
Result<double> ProcSystemStats::HostCpuPercent(std::chrono::nanoseconds interval,
                                               std::stop_token stop) {
  auto before = ReadHostCpuTimes(procRoot_);
  if (!before) return before.error();
  if (!clock_.SleepFor(interval, stop)) return Error("context canceled");
  auto after = ReadHostCpuTimes(procRoot_);
  if (!after) return after.error();
  return BusyPercent(*before, *after);
}

// Each "Key: value kB" line goes into a map of kB; strtoull stops at the unit, and a value that is
// not a number becomes 0.
Result<MemoryStats> ProcSystemStats::HostMemory() {
  auto text = common::layout::ReadWholeFile(procRoot_ + "/meminfo");
  if (!text) return text.error();
  std::map<std::string, uint64_t> kb;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    kb[line.substr(0, colon)] = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
  }
  // Rejecting a zero MemTotal also keeps the usedPercent division away from zero.
  if (!kb.contains("MemTotal") || kb["MemTotal"] == 0) {
    return Error("unexpected content in " + procRoot_ + "/meminfo");
  }
  MemoryStats m;
  m.total = kb["MemTotal"] * 1024;
  // Kernels before 3.14 have no MemAvailable; free plus page cache is the usual estimate.
  m.available = kb.contains("MemAvailable") ? kb["MemAvailable"] * 1024
                                            : (kb["MemFree"] + kb["Buffers"] + kb["Cached"]) * 1024;
  // Capping available at total keeps the unsigned subtraction below from wrapping.
  m.available = std::min(m.available, m.total);
  m.used = m.total - m.available;
  m.usedPercent = static_cast<double>(m.used) / static_cast<double>(m.total) * 100;
  return m;
}

// Checks up front that self/stat is readable, so a missing proc tree fails here rather than at the
// first reading; statm is not checked.
Result<std::unique_ptr<ProcessStats>> ProcSystemStats::NewProcess() {
  std::string dir = procRoot_ + "/self";
  if (::access((dir + "/stat").c_str(), R_OK) != 0) {
    return Error("process does not exist: " + dir);
  }
  return std::unique_ptr<ProcessStats>(std::make_unique<ProcProcessStats>(clock_, dir));
}

Result<PlatformInfo> ReadPlatformInformation(const std::string& root) {
  // Root "/" becomes an empty prefix, so paths read "/etc/..." rather than "//etc/...".
  std::string base = root == "/" ? "" : root;
  auto text = common::layout::ReadWholeFile(base + "/etc/os-release");
  if (!text) text = common::layout::ReadWholeFile(base + "/usr/lib/os-release");
  // When both files fail, the error from the /usr/lib read is returned.
  if (!text) return text.error();
  auto fields = ParseOsRelease(*text);
  PlatformInfo info;
  info.platform = fields["ID"];
  info.family = FamilyOf(info.platform, fields["ID_LIKE"]);
  info.version = fields["VERSION_ID"];
  // Applies only when ID is exactly "debian"; an ubuntu host with a debian_version file keeps its
  // VERSION_ID.
  if (info.platform == "debian") {
    // The point release is only in debian_version.
    if (auto v = common::layout::ReadWholeFile(base + "/etc/debian_version"); v) {
      std::string full = Trimmed(*v);
      if (!full.empty()) info.version = full;
    }
  }
  return info;
}

}  // namespace brantle::metrics
