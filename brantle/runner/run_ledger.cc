/*
 * Keeps and acts on a file of "<pid> <start ticks>" lines naming a script's processes. Record
 * writes the list through an atomic writer and Clear removes it. ParseLedger reads the lines back,
 * and LeftoverProcesses matches them against a fresh process listing by both ID and start time,
 * adding each match's tree. EndLeftoverRun runs these two in a loop, killing until nothing matched
 * is alive or time runs out, then clears the file.
 */
#include "brantle/runner/run_ledger.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/fs/atomic_file.h"

namespace brantle::runner {

using profiler::ProcEntry;

common::Status RunLedger::Record(const std::vector<ProcEntry>& processes) const {
  if (path_.empty()) return common::Status::Ok();
  std::string text;
  for (const auto& p : processes) {
    text += std::to_string(p.pid) + " " + std::to_string(p.startTicks) + "\n";
  }
  // Function-local static: it is built once on the first Record and then shared by every
  // RunLedger.
  static common::fs::RealAtomicWriter writer;
  return writer.writer.WriteFile(path_, text);
}

void RunLedger::Clear() const {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::string RunLedgerPath(const common::layout::BrokerPaths& paths) {
  auto folder = paths.GetBrantleCommonFolderPath();
  return folder ? *folder + "/" + kRunLedgerName : std::string();
}

std::vector<ProcEntry> ParseLedger(const std::string& text) {
  std::vector<ProcEntry> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    ProcEntry e;
    std::string rest;
    // A line counts only if it holds exactly two numbers and its pid is above 1. "10 500" is
    // taken, "11 600 extra" fails on the third field, and "1 1" fails on the pid, so pid 0 or 1 is
    // never targeted.
    if (fields >> e.pid >> e.startTicks && !(fields >> rest) && e.pid > 1) out.push_back(e);
  }
  return out;
}

std::vector<ProcEntry> LeftoverProcesses(const std::vector<ProcEntry>& all,
                                         const std::vector<ProcEntry>& ledger) {
  std::set<pid_t> members;
  for (const auto& recorded : ledger) {
    for (const auto& e : all) {
      // Both fields must match: a pid reused by a newer process has another start time and is
      // skipped along with its whole tree.
      if (e.pid != recorded.pid || e.startTicks != recorded.startTicks) continue;
      // The set holds each match's tree, so a process reached from two recorded roots is listed
      // once.
      for (pid_t pid : profiler::TreeOf(all, e.pid)) members.insert(pid);
    }
  }
  std::vector<ProcEntry> out;
  for (const auto& e : all) {
    // The output keeps the order of `all`, not the order of the ledger.
    if (members.count(e.pid) != 0) out.push_back(e);
  }
  return out;
}

int EndLeftoverRun(const std::string& path, std::chrono::milliseconds limit) {
  std::ifstream in(path);
  // No file means no leftover run: 0 is returned and nothing is removed.
  if (!in) return 0;
  std::stringstream text;
  text << in.rdbuf();
  // What is killed is found anew on each pass (a process may fork meanwhile), but only among the
  // recorded processes and the descendants of those still there.
  std::vector<ProcEntry> ledger = ParseLedger(text.str());
  std::set<pid_t> found;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto all = profiler::ListProcesses();
    const auto leftovers = LeftoverProcesses(all, ledger);
    int alive = 0;
    for (const auto& e : leftovers) {
      // Zombies are already dead; counting them would keep the loop running for nothing.
      if (e.state == 'Z') continue;
      ::kill(e.pid, SIGKILL);
      // `found` holds distinct pids across all passes, so a process seen on several passes counts
      // once.
      found.insert(e.pid);
      ++alive;
    }
    // Descendants found now stay targets after their parents are gone.
    ledger.assign(leftovers.begin(), leftovers.end());
    if (alive == 0 || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  RunLedger(path).Clear();
  return static_cast<int>(found.size());
}

}  // namespace brantle::runner
