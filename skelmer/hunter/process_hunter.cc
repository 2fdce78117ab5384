/*
 * Builds a list of processes from the per-PID stat records under a process table root, then stops
 * each entry with escalating signals. RunProcessSnapshot fills snapshot_ from three sources in
 * order: the tool's ancestors, processes whose image name equals a wanted name, and the direct
 * children of those. KillProcessSnapshot works through that list, so it must run after a
 * successful snapshot. Before every signal the record is read again and its start time compared,
 * so a PID now held by another process is left alone.
 */
#include "skelmer/hunter/process_hunter.h"

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <stop_token>

#include "skelmer/base/errno_text.h"
#include "skelmer/base/proc_stat.h"

namespace skelmer {
namespace {

using common::Error;
using common::Result;
using common::Status;

// Attempt count of killOne. SIGTERM follows the sleep of attempt 28 and SIGKILL the sleep of
// attempt 29, leaving attempt 30 to confirm the end.
constexpr int kKillAttempts = 30;
constexpr int kTerminateAfter = 28;
constexpr int kKillAfter = 29;

class processHunter final : public ProcessHunter {
 public:
  explicit processHunter(HunterDeps deps) : deps_(std::move(deps)) {}

  Status KillProcessSnapshot() override;
  Result<int> RunProcessSnapshot(int depth, const std::vector<std::string>& imageNames) override;

 private:
  Result<process> parsePidStat(pid_t pid) const;
  Result<process> getProcessInfoByPid(pid_t pid) const;
  Result<std::vector<process>> getProcessesInfoByName(const std::string& name) const;
  Result<std::vector<process>> getChildrenProcesses(pid_t parent) const;
  // Calls `visit` with every process folder's PID.
  Status scanProcessTable(const std::function<void(pid_t)>& visit) const;
  // True while `p` is still the very process of the snapshot (same PID and start time, not ended).
  bool stillAlive(const process& p) const;
  // Signals `p` only when it is still the process of the snapshot; 0 or an errno value.
  int signalSame(const process& p, int sig) const;
  void killOne(const process& p);

  HunterDeps deps_;
  std::vector<process> snapshot_;
};

// Rejects PID 1 and below, parents of 0 or less, and ended records. Init (PID 1, parent 0) and a
// kernel thread such as PID 2 with parent 0 never enter a snapshot.
Result<process> processHunter::parsePidStat(pid_t pid) const {
  ProcStat stat;
  process p;
  p.ProcessID = pid;
  if (auto st = ReadProcStat(deps_.procRoot, pid, stat); !st.ok()) return st.error();
  p.ParentPID = stat.parentPid;
  p.ImageName = stat.imageName;
  p.startTime = stat.startTime;
  if (p.ProcessID <= 1 || p.ParentPID <= 0) {
    return Error(fmt::format("process cannot be 1 and Parent cannot be 0 ({})", FormatProcess(p)));
  }
  if (stat.Ended()) return Error(fmt::format("process {} has ended", pid));
  return p;
}

Status processHunter::scanProcessTable(const std::function<void(pid_t)>& visit) const {
  DIR* dir = ::opendir(deps_.procRoot.c_str());
  if (dir == nullptr) return Error(fmt::format("open {}: {}", deps_.procRoot, ErrnoText(errno)));
  std::vector<pid_t> pids;
  for (;;) {
    // readdir returns null both at the end and on a failure; only errno, cleared before each call,
    // tells the two apart.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Skips ".", "..", names with a sign or trailing non-digits such as "12a", and numbers too
    // large for pid_t.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])) || ec != std::errc() ||
        p != name.data() + name.size()) {
      continue;
    }
    pids.push_back(pid);
  }
  // Saved before closedir, which may itself change errno.
  const int readError = errno;
  ::closedir(dir);
  if (readError != 0)
    return Error(fmt::format("read {}: {}", deps_.procRoot, ErrnoText(readError)));
  // In PID order, as the kernel lists its own table.
  std::sort(pids.begin(), pids.end());
  for (pid_t pid : pids) visit(pid);
  return Status::Ok();
}

Result<process> processHunter::getProcessInfoByPid(pid_t pid) const {
  // The process's own folder decides; a listing adds nothing but a race.
  return parsePidStat(pid);
}

Result<std::vector<process>> processHunter::getProcessesInfoByName(const std::string& name) const {
  // The kernel keeps 15 bytes of a command name. The whole image name must match, so that a
  // process whose name is only a prefix of ours is never taken. The program file is not looked
  // at: a service run through an interpreter or a wrapper, or installed through a link, runs a
  // file of another name under the service's image name.
  const std::string command = ImageNameFor(name);
  std::vector<process> found;
  auto st = scanProcessTable([&](pid_t pid) {
    auto p = parsePidStat(pid);
    // A PID whose record fails is passed over instead of failing the scan: it may be gone since
    // the listing, unreadable, ended, PID 1 or a kernel thread.
    if (p.ok() && p->ImageName == command) found.push_back(*p);
  });
  if (!st.ok()) return st.error();
  return found;
}

Result<std::vector<process>> processHunter::getChildrenProcesses(pid_t parent) const {
  std::vector<process> found;
  auto st = scanProcessTable([&](pid_t pid) {
    auto p = parsePidStat(pid);
    if (p.ok() && p->ParentPID == parent) found.push_back(*p);
  });
  if (!st.ok()) return st.error();
  return found;
}

Result<int> processHunter::RunProcessSnapshot(int depth,
                                              const std::vector<std::string>& imageNames) {
  // Cleared first, so after any error return KillProcessSnapshot finds nothing to stop.
  snapshot_.clear();
  std::vector<process> snap;
  pid_t next = deps_.parentPid;
  for (int i = 0; i < depth; ++i) {
    auto p = getProcessInfoByPid(next);
    // Unlike a failed name lookup, an unreadable ancestor fails the whole snapshot.
    if (!p.ok()) return p.error();
    deps_.logger->Printf("Found matching process by height - Image: {} - PID: {}", p->ImageName,
                         p->ProcessID);
    snap.push_back(*p);
    // Stops at a parent of 1. With bash (400) under sshd (300) under init and depth 5, only bash
    // and sshd are taken.
    if (p->ParentPID <= 1) break;
    next = p->ParentPID;
  }
  // Looks at snap as it grows, so a process matched by two names, or already an ancestor, is added
  // once.
  auto inSnapshot = [&snap](pid_t pid) {
    return std::any_of(snap.begin(), snap.end(),
                       [pid](const process& e) { return e.ProcessID == pid; });
  };
  for (const auto& name : imageNames) {
    deps_.logger->Printf("Searching for image by name: {}", name);
    auto found = getProcessesInfoByName(name);
    // A failed lookup leaves that name without matches and goes on with the next.
    if (!found.ok()) continue;
    for (const auto& p : *found) {
      if (p.ProcessID == deps_.selfPid) {
        deps_.logger->Printf("Skipping self processId : {}", FormatProcess(p));
      } else if (!inSnapshot(p.ProcessID)) {
        deps_.logger->Printf("Found matching process by name: {}", name);
        snap.push_back(p);
      }
    }
  }
  // Fixed before the loop, so children appended below are not searched for children of their own.
  const std::size_t parents = snap.size();
  for (std::size_t i = 0; i < parents; ++i) {
    // A copy, because push_back below may reallocate snap and leave a reference dangling.
    const process parent = snap[i];
    deps_.logger->Printf("Looking for children of process: {} - PID: {}", parent.ImageName,
                         parent.ProcessID);
    auto children = getChildrenProcesses(parent.ProcessID);
    if (!children.ok()) return children.error();
    // Children are not checked against snap, so a child that is also a name match or an ancestor
    // is listed twice. killOne ends the second entry at its first probe.
    for (const auto& c : *children) {
      if (c.ProcessID == deps_.selfPid) continue;
      deps_.logger->Printf("Found child process: {}", c.ImageName);
      snap.push_back(c);
    }
  }
  snapshot_ = std::move(snap);
  return static_cast<int>(snapshot_.size());
}

bool processHunter::stillAlive(const process& p) const {
  // PID 1 and the tool's own PID never count as alive, so they are never signalled.
  if (p.ProcessID <= 1 || p.ProcessID == deps_.selfPid) return false;
  ProcStat now;
  if (!ReadProcStat(deps_.procRoot, p.ProcessID, now).ok()) return false;
  // A different start time means the PID now belongs to another process; an unreadable record
  // counts as gone.
  return !now.Ended() && now.startTime == p.startTime;
}

int processHunter::signalSame(const process& p, int sig) const {
  if (!stillAlive(p)) return ESRCH;
  return deps_.signaller->Send(p.ProcessID, sig);
}

void processHunter::killOne(const process& p) {
  // Each attempt probes with signal 0, interrupts and sleeps one second. A process that ends on
  // the first interrupt costs one sleep, because attempt 2's probe fails. One that only SIGKILL
  // ends costs 29 interrupts and 29 sleeps, and attempt 30's probe returns before the log line.
  for (int a = 1; a <= kKillAttempts; ++a) {
    deps_.logger->Printf("Stopping Process: {}. Attempt: {}", FormatProcess(p), a);
    // Any non-zero value ends the loop: the process is gone, its PID was reused, or the send
    // itself failed.
    if (signalSame(p, 0) != 0) return;
    if (signalSame(p, SIGINT) != 0) return;
    deps_.clock->SleepFor(std::chrono::seconds(1), std::stop_token());
    // Results are ignored; the next attempt's probe decides whether the process has gone.
    if (a == kTerminateAfter) (void)signalSame(p, SIGTERM);
    if (a == kKillAfter) (void)signalSame(p, SIGKILL);
  }
  deps_.logger->Printf("max attempts reached when trying to kill process {}. Continuing...",
                       FormatProcess(p));
}

Status processHunter::KillProcessSnapshot() {
  // Entries are handled one after another, each until it ends or runs out of attempts; the status
  // is always Ok.
  for (const auto& p : snapshot_) killOne(p);
  return Status::Ok();
}

}  // namespace

std::string FormatProcess(const process& p) {
  return fmt::format("{{ProcessID:{} ParentPID:{} ImageName:{}}}", p.ProcessID, p.ParentPID,
                     p.ImageName);
}

std::unique_ptr<ProcessHunter> NewProcessHunter(HunterDeps deps) {
  return std::make_unique<processHunter>(std::move(deps));
}

}  // namespace skelmer
