/*
 * Builds a fake /proc tree in a temp folder: each process gets a stat file in the kernel's
 * one-line format and an exe link.
 */
#include "skelmer/testing/fake_proc.h"

#include <fmt/format.h>

#include <filesystem>

namespace skelmer::testing {

std::string StatLine(pid_t pid, const std::string& command, char state, pid_t parent,
                     std::uint64_t startTime) {
  // Fields 5..21 are not read; field 22 is the start time.
  return fmt::format("{} ({}) {} {} {} {} 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 {} 1000 100\n",
                     pid, command, state, parent, pid, pid, startTime);
}

void FakeProc::Add(const Entry& e) const {
  const std::string pid = std::to_string(e.pid);
  dir_.WriteFile(pid + "/stat", StatLine(e.pid, e.command, e.state, e.parent, e.startTime));
  const auto link = dir_.path() / pid / "exe";
  std::error_code ec;
  // Removing any old link first lets Add overwrite a process; an empty exe leaves no link.
  std::filesystem::remove(link, ec);
  if (!e.exe.empty()) std::filesystem::create_symlink(e.exe, link);
}

void FakeProc::Remove(pid_t pid) const {
  std::filesystem::remove_all(dir_.path() / std::to_string(pid));
}

// Writes the text as given, for stat lines the normal format cannot produce.
void FakeProc::AddRawStat(pid_t pid, const std::string& text) const {
  dir_.WriteFile(std::to_string(pid) + "/stat", text);
}

}  // namespace skelmer::testing
