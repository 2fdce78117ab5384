// Runs one command line through the script runner (process group, pipes, zlib level 1, disk
// budget, file) and prints: wall seconds, compressed bytes, and the growth of this process's
// peak resident set while it ran (kB).
#include <cstdio>
#include <fstream>
#include <string>

#include "brantle/runner/execute_script.h"

namespace {

// Reads VmHWM, the process's peak resident set. In a line such as "VmHWM:   5120 kB", stol skips
// the spaces and stops at " kB". If the line is absent, the result is -1.
long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: script_output_bench COMMAND_LINE OUTPUT_FOLDER\n");
    return 2;
  }
  using namespace brantle;
  std::stop_source root;
  runner::RunContext ctx(root.get_token());
  runner::TimeExceeded exceeded;
  WaitGroup wg;
  runner::TempFolderStat stat(runner::WorkingDirFreeBytes);
  // Disk budget of 2000000000 bytes for the captured output.
  stat.SetDiskLimit(2000000000);
  const std::string folder = argv[2];
  const long before = PeakRssKb();
  // The peak before the run is subtracted later, so only the growth during the run is printed.
  const auto start = std::chrono::steady_clock::now();
  auto outcome = runner::ExecuteScript({.ctx = ctx,
                                        .timeExceeded = exceeded,
                                        .wg = wg,
                                        .commandLine = argv[1],
                                        .requiredShell = {"sh"},
                                        .stdoutPath = folder + "/out.stdout",
                                        .stderrPath = folder + "/out.stderr",
                                        .profilers = nullptr,
                                        .tempStat = stat});
  // Timing stops when ExecuteScript returns, before waiting for the work tracked by wg.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  wg.Wait();
  if (!outcome.completed || outcome.exitCode != 0) {
    std::fprintf(stderr, "run failed: exit %d\n", outcome.exitCode);
    return 1;
  }
  // The output is seconds, the total compressed size the stat recorded, and the growth of the peak
  // resident set in kB, separated by spaces.
  std::printf("%.3f %llu %ld\n", seconds, static_cast<unsigned long long>(stat.TotalSizeBytes()),
              PeakRssKb() - before);
  return 0;
}
