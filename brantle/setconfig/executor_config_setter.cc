/*
 * Handles set-config command packets, each holding items that write given content to a path
 * beneath a base folder. An item must be lexically under the base, have an allowed extension,
 * contain no "." or ".." elements and pass through no symbolic link. Its parent folder is opened
 * by descriptor beneath the base, and every later step works from that descriptor. An existing
 * regular file is first kept as "<name>.bak", and the new file takes over its mode and owner.
 * Errors go into the packet's error field, each item adds a success or fail metric, and a mutex
 * lets only one request run at a time.
 */
#include "brantle/setconfig/executor_config_setter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "brantle/queue/timed_run.h"
#include "common/fs/beneath.h"
#include "common/fs/errno_text.h"
#include "common/fs/unique_fd.h"
#include "common/layout/path_util.h"
#include "common/log/logger.h"
#include "common/util/broker_utils.h"

namespace brantle::setconfig {
namespace {

using common::Error;
using common::Result;
using common::Status;
using common::fs::ErrnoText;
using common::fs::PathErrorText;
using common::fs::UniqueFd;
using common::log::Log;
using common::log::Logf;

// Used only for files that do not exist yet; a replaced file keeps its own permission bits.
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

// The text after the last "/" of the path as given.
std::string fileNameOf(const std::string& path) {
  // "/etc/app/a.conf" gives "a.conf"; a path ending in "/" gives "", which validatePath refuses.
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string extensionOf(const std::string& fileName) {
  // Takes the text from the last dot on, dot included: "a.tar.gz" gives ".gz", ".bashrc" gives
  // ".bashrc", and "Makefile" gives "".
  auto dot = fileName.rfind('.');
  return dot == std::string::npos ? "" : fileName.substr(dot);
}

// Lexically, `path` is `base` or below it (what a relative form not starting with ".." means).
bool lexicallyUnder(const std::string& base, const std::string& path) {
  std::string b = common::layout::CleanPath(base);
  std::string p = common::layout::CleanPath(path);
  // Both paths must be absolute after cleaning; a relative one is never under the base.
  if (b.empty() || b.front() != '/' || p.empty() || p.front() != '/') return false;
  if (p == b || b == "/") return true;
  // Requires '/' right after the prefix, so "/data2/x" is not under "/data", while any absolute
  // path is under "/".
  return p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/';
}

Result<std::string> readRegularFile(int dirFd, const std::string& name, const std::string& path) {
  UniqueFd fd(
      ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Error(PathErrorText("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error(PathErrorText("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried instead of failing the copy.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(PathErrorText("read", path, errno));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace

// With no writer in the deps, the setter owns one; writer_ refers to whichever is used, and
// ownWriter_ stays null when a writer is injected.
ExecutorConfigSetter::ExecutorConfigSetter(Deps deps)
    : d_(std::move(deps)),
      ownWriter_(d_.atomicWriter ? nullptr : std::make_unique<common::fs::RealAtomicWriter>()),
      writer_(d_.atomicWriter ? *d_.atomicWriter : ownWriter_->writer) {}

Status ExecutorConfigSetter::ExecuteIncomingCRP(packet::CommandRequestPacket& crp) {
  Logf("Proceeding to ConfigSetter ExecuteIncomingCRP {}", crp.command);
  // Other commands pass through untouched and still report success.
  if (crp.command != packet::kCommandSetConfig) return Status::Ok();
  queue::RunTimed(crp, d_.wg, d_.clock, d_.metricsHandler, "setConfig",
                  [&] { processSetConfig(crp); });
  return Status::Ok();
}

void ExecutorConfigSetter::processSetConfig(packet::CommandRequestPacket& crp) {
  // Only one request runs at a time, so backups and writes for the same file never interleave.
  std::lock_guard lock(setConfigMutex_);
  if (crp.clientID.empty() && d_.readClientID) crp.clientID = d_.readClientID();
  // An empty item list counts as one failure.
  if (crp.setConfigData.empty()) {
    crp.error = "crp.setConfigData is nil";
    d_.metricsHandler.IncrementMetric("setConfig.fail", 1);
    return;
  }
  // Items run in order and a failing item does not stop later ones; the stop check runs only after
  // an item finishes.
  for (const auto& item : crp.setConfigData) {
    runSingleSetConfig(crp, item);
    updateMetrics(crp.error);
    if (d_.ctx.stop_requested()) {
      Log("ctx.Done() triggered");
      return;
    }
  }
  // Skipped when the loop returns early on a stop request.
  crp.MaxMemUsageForThisRequestInKB = static_cast<int64_t>(common::util::GetMemUsage());
}

Error ExecutorConfigSetter::notUnderBase(const std::string& path) const {
  auto base = d_.getBasePath();
  // The base is shown as empty when it cannot be read.
  return Error("the file: " + path + " is not under the basePath: " + (base.ok() ? *base : ""));
}

Result<std::string> ExecutorConfigSetter::validatePath(const std::string& path) const {
  auto base = d_.getBasePath();
  if (!base.ok()) return base.error();
  // The cheap lexical test runs first; the descriptor-based checks below run only for paths that
  // pass it.
  if (!lexicallyUnder(*base, path)) return notUnderBase(path);
  std::string fileName = fileNameOf(path);
  if (fileName.empty()) return Error("empty fileName is not allowed");
  std::string ext = extensionOf(fileName);
  const auto& allowed = d_.allowedFileExtensions;
  // Extensions are compared exactly, so ".CONF" does not match ".conf", and a file without one
  // passes only if "" is listed.
  if (std::find(allowed.begin(), allowed.end(), ext) == allowed.end()) {
    return Error("invalid file extension: " + ext);
  }
  // What is written is the path as given, so it must hold no NUL and no "." or ".." element
  // (a lexical clean-up would hide "link/.." from the check).
  auto rel = common::fs::RelativeBeneath(*base, path);
  if (!rel.ok()) return notUnderBase(path);
  // No element may be a link, even one that points back inside: its target can change later.
  auto baseFd = common::fs::OpenBaseFolder(*base);
  if (!baseFd.ok()) return baseFd.error();
  // A target that does not exist yet is accepted, since writing it creates a new file.
  auto target = common::fs::LstatBeneath(baseFd->get(), *rel);
  // A link met while descending refuses the path; other lookup errors do not refuse it here.
  if (!target.ok() && target.error().Is(common::fs::kErrLink)) return notUnderBase(path);
  if (target.ok() && target->has_value() && S_ISLNK((*target)->st_mode)) return notUnderBase(path);
  return rel;
}

Result<ExecutorConfigSetter::Item> ExecutorConfigSetter::validCmdData(
    const std::map<std::string, std::string>& item) const {
  auto path = item.find("path");
  // A missing and an empty path are both refused, but content only has to be present and may be
  // empty.
  if (path == item.end() || path->second.empty()) return Error("path is not defined");
  auto rel = validatePath(path->second);
  if (!rel.ok()) return rel.error();
  auto content = item.find("content");
  if (content == item.end()) return Error("content is not defined");
  // Keeps the path as given for messages, and the beneath-relative form for the file operations.
  return Item{path->second, std::move(rel.value()), content->second};
}

void ExecutorConfigSetter::runSingleSetConfig(packet::CommandRequestPacket& crp,
                                              const std::map<std::string, std::string>& raw) {
  auto item = validCmdData(raw);
  if (!item.ok()) {
    packet::setCRPError(crp, item.error().message());
    return;
  }
  if (item->content.empty())
    Logf("set-config content for {} is empty: writing an empty file", item->path);
  // The base is read again, so the write is anchored to its current value.
  auto base = d_.getBasePath();
  if (!base.ok()) {
    packet::setCRPError(crp, base.error().message());
    return;
  }
  auto baseFd = common::fs::OpenBaseFolder(*base);
  // The flag and kFolderMode govern creating missing parent folders (the failure text calls this
  // MkdirAll) while a link is refused.
  auto parent = baseFd.ok()
                    ? common::fs::OpenParentBeneath(baseFd->get(), item->rel, true, kFolderMode)
                    : Result<common::fs::BeneathParent>(baseFd.error());
  if (!parent.ok()) {
    // A link found while opening the parents is reported as being outside the base.
    if (parent.error().Is(common::fs::kErrLink)) {
      packet::setCRPError(crp, notUnderBase(item->path).message());
      return;
    }
    std::string text = "MkdirAll for " + item->path + " failed: " + parent.error().message();
    Log(text + "\n");
    crp.error = text;
    return;
  }
  // From here on, every operation is relative to this descriptor, so the path string is never
  // resolved again.
  const int dirFd = parent->dir.get();
  const std::string& name = parent->name;

  common::fs::AtomicWriteOptions options;
  options.mode = kNewFileMode;
  struct stat st;
  // AT_SYMLINK_NOFOLLOW inspects the entry itself; if it is missing, this block is skipped and the
  // new file gets kNewFileMode.
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      packet::setCRPError(crp, notUnderBase(item->path).message());
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      packet::setCRPError(crp, "the file: " + item->path + " is not a regular file");
      return;
    }
    // A failed backup is recorded in the packet, but the new content is still written.
    if (Status backedUp = backupExistingFile(dirFd, name, item->path, st); !backedUp.ok()) {
      crp.error = backedUp.error().message();
    }
    // A replaced 0600 file stays 0600 with its old owner instead of taking 0644.
    options.mode = st.st_mode & 0777;
    options.uid = st.st_uid;
    options.gid = st.st_gid;
  }
  Status written = writer_.WriteFileAt(dirFd, name, item->path, item->content, options, d_.ctx);
  if (!written.ok()) {
    std::string text = "WriteFile to " + item->path + " failed: " + written.error().message();
    Log(text + "\n");
    crp.error = text;
  }
}

// Replaces any earlier "<name>.bak". It tries a hard link first, which costs no copy, and falls
// back to writing a copy with the same mode and owner.
Status ExecutorConfigSetter::backupExistingFile(int dirFd, const std::string& name,
                                                const std::string& path, const struct stat& st) {
  const std::string backupName = name + ".bak";
  const std::string backup = path + ".bak";
  // ENOENT only means there was no earlier backup.
  if (::unlinkat(dirFd, backupName.c_str(), 0) != 0 && errno != ENOENT) {
    std::string err = PathErrorText("remove", backup, errno);
    Logf("Failed to delete the existing backedup file {} failed: {}\n", backup, err);
    return Error(err);
  }
  // A second name for the old file keeps its bytes, mode and owner as they were.
  if (::linkat(dirFd, name.c_str(), dirFd, backupName.c_str(), 0) == 0) return Status::Ok();
  // Saved now, since the fallback calls below can overwrite errno.
  int linkErr = errno;
  auto content = readRegularFile(dirFd, name, path);
  Status copied = content.ok()
                      ? writer_.WriteFileAt(dirFd, backupName, backup, *content,
                                            {.mode = static_cast<mode_t>(st.st_mode & 0777),
                                             .uid = st.st_uid,
                                             .gid = st.st_gid},
                                            d_.ctx)
                      : Status(content.error());
  if (copied.ok()) return Status::Ok();
  // The message carries both the link error and the copy error, so neither cause is lost.
  std::string err =
      "link " + path + " " + backup + ": " + ErrnoText(linkErr) + "; " + copied.error().message();
  Logf("Failed to rename {} to {}, err: {}\n", path, backup, err);
  return Error(err);
}

void ExecutorConfigSetter::updateMetrics(const std::string& crpError) {
  // One metric per call, chosen by whether the packet's error text is empty.
  d_.metricsHandler.IncrementMetric(crpError.empty() ? "setConfig.success" : "setConfig.fail", 1);
}

}  // namespace brantle::setconfig
