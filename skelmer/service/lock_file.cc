#include "skelmer/service/lock_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/fs/unique_fd.h"
#include "common/util/hex.h"
#include "skelmer/base/errno_text.h"
#include "skelmer/base/proc_stat.h"

namespace skelmer {
namespace {

using common::Error;

constexpr std::size_t kMaxLine = 64 * 1024;

// The first line without its line end, at most kMaxLine bytes; nullopt when it cannot be opened.
// Only a regular file counts: a FIFO or a device put in its place must not block the checks.
std::optional<std::string> FirstLine(const std::string& path) {
  common::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(kMaxLine, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A decimal integer with an optional sign and nothing else.
std::optional<long long> ParseSignedDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Error SignalError(int err) {
  switch (err) {
    case EPERM:
      return Error("invalid permissions to query process");
    case EINVAL:
      return Error("unsupported signal sent to process");
    case ESRCH:
      return Error("process does not exist - agent NOT running");
    default:
      return Error(fmt::format("signal (syscall) returned unusual response {}",
                               common::util::HexEncode(ErrnoText(err))));
  }
}

}  // namespace

common::Result<pid_t> LockFileCheck::Check(std::optional<pid_t> previous) const {
  auto line = FirstLine(lockFile);
  if (!line) return Error(fmt::format("unable to open lockfile specified - {}", lockFile));
  if (line->empty()) return Error("no pid specified in lock file");
  auto number = ParseSignedDecimal(*line);
  // PID 0 and negative numbers would signal process groups; a stale file can hold anything.
  if (!number || *number <= 0 || *number > 0x3fffffff) {
    return Error(fmt::format("processID '{}' is not a valid pid in lock file", *line));
  }
  const auto pid = static_cast<pid_t>(*number);
  if (int err = signaller->Send(pid, 0); err != 0) return SignalError(err);
  // A stale lock file may name a process that has ended or a reused PID of another program.
  ProcStat stat;
  if (!ReadProcStat(procRoot, pid, stat).ok() || stat.Ended()) {
    return SignalError(ESRCH);
  }
  // The image name, as the process hunter matches: the program file may be an interpreter, a
  // wrapper or a link of another name.
  if (stat.imageName != ImageNameFor(imageName)) {
    return Error(fmt::format("process {} is not {} - stale lock file", pid, imageName));
  }
  if (previous && *previous != pid) {
    return Error(fmt::format("process restarted. PID changed from {} to {}", *previous, pid));
  }
  return pid;
}

}  // namespace skelmer
