// Archive speed and peak memory of the file fetcher against Info-ZIP and 7-Zip on the same files.
//
//   file_fetch_bench make-data DIR MEGABYTES   mixed text and incompressible files
//   file_fetch_bench fetcher DIR OUT.zip       the fetcher's archive (AES-256, signed as written);
//                                              prints
//                                              "<seconds> <CPU seconds> <peak RSS growth KiB>"
//   file_fetch_bench run -- CMD...             runs CMD; prints "<seconds> <CPU seconds>
//                                              <peak RSS KiB>"
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "brantle/filefetch/file_utils.h"
#include "brantle/filefetch/zip_writer.h"
#include "common/settings.h"
#include "common/signing/body_signer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Seconds and microseconds are summed separately. A microsecond sum above one million still gives
// the right fraction: 700000 + 600000 adds 1.3 seconds.
double cpuSeconds(const struct rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double selfCpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return cpuSeconds(ru);
}

// ru_maxrss is this process's high-water mark so far, in KiB on Linux, and it never falls.
// runFetcher therefore reports growth as a difference, and a run that stays below an earlier peak
// shows 0.
long peakRssKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Half the bytes in text files (log-like lines), half in random bytes, plus many small files.
int makeData(const fs::path& dir, long megabytes) {
  fs::create_directories(dir / "text");
  fs::create_directories(dir / "binary");
  fs::create_directories(dir / "small");
  // A fixed seed gives identical files for the same size on every run, so each archiver compresses
  // the same input.
  std::mt19937_64 rng(42);
  const char* words[] = {"agent",  "request", "platform", "status", "config", "query",
                         "upload", "error",   "warning",  "fetch",  "INFO",   "DEBUG"};
  // For 100 megabytes, half is 52428800 bytes: ten 5 MiB text files and ten binary ones. A half
  // that is not a multiple of 5 MiB is rounded up to a whole extra file.
  const long half = megabytes * 1024 * 1024 / 2;
  const long fileSize = 5 * 1024 * 1024;
  for (long written = 0, i = 0; written < half; written += fileSize, ++i) {
    std::ofstream out(dir / "text" / ("log-" + std::to_string(i) + ".txt"));
    std::string line;
    // Lines are written whole, so each text file stops at the first line that reaches 5 MiB and
    // may run a few bytes past it.
    for (long n = 0; n < fileSize;) {
      line = "2026-12-15T10:" + std::to_string(rng() % 60) + " " + words[rng() % 12] +
             " id=" + std::to_string(rng() % 100000) + " " + words[rng() % 12] + " " +
             words[rng() % 12] + "\n";
      out << line;
      n += static_cast<long>(line.size());
    }
  }
  // One 1 MiB block is refilled with random bytes before every write, so nothing repeats. Five
  // writes make each 5 MiB file.
  std::string block(1 << 20, '\0');
  for (long written = 0, i = 0; written < half; written += fileSize, ++i) {
    std::ofstream out(dir / "binary" / ("blob-" + std::to_string(i) + ".bin"), std::ios::binary);
    for (long n = 0; n < fileSize; n += static_cast<long>(block.size())) {
      for (auto& c : block) c = static_cast<char>(rng());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  for (int i = 0; i < 500; ++i) {
    std::ofstream(dir / "small" / ("s" + std::to_string(i) + ".cfg")) << "key=" << rng() << "\n";
  }
  return 0;
}

// main passes true for both in the fetcher mode and clears them for the variants that split out
// signing and encryption.
int runFetcher(const std::string& dir, const std::string& out, bool encrypt, bool sign) {
  const long before = peakRssKiB();
  const double cpuBefore = selfCpuSeconds();
  auto start = Clock::now();
  auto listing = brantle::filefetch::ListFilesInFolderRecursive({}, dir);
  // The upload signs the archive as it is written, as the fetcher does.
  common::http::HeaderMap header;
  // The signer is started in every variant, even without signing, and inside the timed span.
  auto signer = common::signing::BodySigner::Start(header, "bench-key");
  if (!signer) return 1;
  brantle::filefetch::ArchiveObserver observe;
  // Each chunk of archive bytes reaches the signer as CompressFilesList emits it. Without sign,
  // the observer stays empty.
  if (sign) observe = [&](std::string_view bytes) { (*signer)->Update(bytes); };
  auto st = brantle::filefetch::CompressFilesList({}, listing.files, common::ArchivePassword(),
                                                  !encrypt, out, UINT64_MAX, observe);
  if (!st) {
    std::fprintf(stderr, "fetcher: %s\n", st.error().message().c_str());
    return 1;
  }
  // Finish comes only after the archive is complete, once every byte has gone through Update.
  if (sign && !(*signer)->Finish()) return 1;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.2f %.2f %ld\n", seconds, selfCpuSeconds() - cpuBefore, peakRssKiB() - before);
  return 0;
}

int runCommand(char** argv) {
  auto start = Clock::now();
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The command's standard output goes to /dev/null, so this program prints only the one result
  // line.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage ru;
  // wait4 gives the child's own resource use, so the CPU time and peak RSS are the command's, not
  // this process's.
  wait4(pid, &status, 0, &ru);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.2f %.2f %ld\n", seconds, cpuSeconds(ru), ru.ru_maxrss);
  // A command ended by a signal reports 1; otherwise its own exit code is returned.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make-data" && argc == 4) return makeData(argv[2], std::stol(argv[3]));
  if (mode == "fetcher" && argc == 4) return runFetcher(argv[2], argv[3], true, true);
  // Parts of the fetcher's work, to see where its time goes.
  if (mode == "fetcher-nosign" && argc == 4) return runFetcher(argv[2], argv[3], true, false);
  if (mode == "fetcher-plain" && argc == 4) return runFetcher(argv[2], argv[3], false, false);
  // Everything after "--" becomes the command's argv, ending at the null pointer that main's argv
  // always has.
  if (mode == "run" && argc > 3 && std::string(argv[2]) == "--") return runCommand(argv + 3);
  std::fprintf(stderr, "usage: file_fetch_bench make-data DIR MB | fetcher DIR OUT | run -- CMD\n");
  return 2;
}
