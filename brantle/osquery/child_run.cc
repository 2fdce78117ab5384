/*
 * Runs a program with stdout and stderr on two pipes and reads both with poll until each closes,
 * then reaps the child with wait4 for its status and peak RSS. Both streams count against one
 * shared output cap. Passing the cap, or a stop request, kills the child with SIGKILL and ends
 * reading at once. The parent closes its write ends after spawning, so end of stream arrives once
 * the child's copies close.
 */
#include "brantle/osquery/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "brantle/runner/clean_spawn.h"
#include "common/fs/errno_text.h"
#include "common/fs/unique_fd.h"

namespace brantle::osquery {
namespace {

using common::Error;
using common::Result;
using common::fs::ErrnoText;
using common::fs::UniqueFd;

// Limits how long a stop request goes unnoticed when no output arrives.
constexpr int kPollMillis = 100;

// Lowercases the first letter of the description, so SIGKILL reads "killed", as in "signal:
// killed".
std::string signalName(int sig) {
  const char* name = ::sigdescr_np(sig);
  std::string text = name ? name : ("signal " + std::to_string(sig));
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string waitErrorText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "" : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) return "signal: " + signalName(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

struct Pipes {
  UniqueFd outRead, outWrite, errRead, errWrite;
};

// errno is saved before the closes, which may overwrite it.
Result<Pipes> makePipes() {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error("pipe: " + ErrnoText(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Error("pipe: " + ErrnoText(e));
  }
  return Pipes{UniqueFd(out[0]), UniqueFd(out[1]), UniqueFd(err[0]), UniqueFd(err[1])};
}

// Spawns `path` the way every child of the broker starts.
Result<pid_t> spawnClean(const std::string& path, const std::vector<std::string>& args,
                         const Pipes& pipes) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  return runner::SpawnClean(path, argv, pipes.outWrite.get(), pipes.errWrite.get(), false);
}

// Reads what is there on `fd` into `into`; false at end of stream.
bool drain(int fd, std::string& into, std::size_t& total, std::size_t cap, bool& capped) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  std::size_t take = static_cast<std::size_t>(n);
  if (total + take > cap) {
    take = cap - total;
    capped = true;
  }
  into.append(buf, take);
  total += take;
  return true;
}

}  // namespace

Result<ChildOutcome> PosixChildRunner::Run(const std::string& path,
                                           const std::vector<std::string>& args,
                                           std::size_t outputCap, std::stop_token stop) {
  auto pipes = makePipes();
  if (!pipes.ok()) return pipes.error();
  auto pid = spawnClean(path, args, *pipes);
  if (!pid.ok()) return pid.error();
  // Without closing the parent's write ends, read would never see end of stream.
  pipes->outWrite.Reset();
  pipes->errWrite.Reset();

  ChildOutcome outcome;
  std::size_t total = 0;
  bool outOpen = true, errOpen = true, killed = false;
  while (outOpen || errOpen) {
    // Checked before each poll, so a stop or a reached cap is acted on within one poll period.
    if (!killed && (stop.stop_requested() || outcome.outputCapped)) {
      ::kill(*pid, SIGKILL);
      killed = true;
      // Set only for a stop; a kill for the cap leaves it false.
      outcome.stopped = stop.stop_requested();
    }
    // Once killed, nothing more is read: a descendant may hold the pipes open for ever.
    if (killed) break;
    pollfd fds[2] = {{outOpen ? pipes->outRead.get() : -1, POLLIN, 0},
                     {errOpen ? pipes->errRead.get() : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, kPollMillis);
    // Poll errors other than EINTR end the reading and go straight to the wait.
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // Any revents, including a hangup, triggers a read; a read of 0 then marks the stream closed.
    if (outOpen && fds[0].revents)
      outOpen = drain(fds[0].fd, outcome.stdoutText, total, outputCap, outcome.outputCapped);
    if (errOpen && fds[1].revents)
      errOpen = drain(fds[1].fd, outcome.stderrText, total, outputCap, outcome.outputCapped);
  }
  int status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  // Blocks until the child is reaped and retries on EINTR.
  while (::wait4(*pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  outcome.waitError = waitErrorText(status);
  // ru_maxrss is in KiB on Linux.
  outcome.peakRssKiB = usage.ru_maxrss;
  return outcome;
}

}  // namespace brantle::osquery
