/*
 * Keeps scripts as files in one folder, each named by 64 lowercase hex digits and expiring a TTL
 * after its last write. start() deletes leftover temp files, sums what the folder holds into a
 * byte budget and may launch the sweep thread. Put reserves budget under mu_ before writing
 * through a temp file and a rename; Remove and the sweep give budget back only after an unlink
 * succeeds. Ages come from the injected clock on both sides: Put stamps the file's mtime with
 * clock_.Now(), and Get and SweepOnce compare against it, while the checksum subclass adds a
 * SHA-256 check to Get and Put.
 */
#include "brantle/scriptcache/file_ttl_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "brantle/sigverify/command_data_verifier.h"
#include "common/layout/broker_paths.h"
#include "common/log/logger.h"

namespace brantle::scriptcache {

using common::Error;
using common::Result;
using common::Status;
namespace fs = std::filesystem;
namespace log = common::log;

namespace {

// A cached script is small; anything larger is not one of ours.
constexpr int64_t kMaxEntryBytes = 64 * 1024 * 1024;

// errno is read as a default argument at the call, so a caller that closes a descriptor first must
// pass the saved value, as Get's read path does.
Error Errno(const std::string& what, int e = errno) {
  return Error(what + ": " + std::strerror(e));
}

struct EntryInfo {
  std::string path;
  int64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// lstat, not stat, so a symlink is described itself and never its target; the mtime keeps its
// nanoseconds so ages compare exactly with what Put stamped.
Result<EntryInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Errno("stat " + path);
  using namespace std::chrono;
  const auto mtime = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  return EntryInfo{path, static_cast<int64_t>(st.st_size), mtime};
}

// Loops because write may take only part of the data; EINTR retries, and any other error stops
// with the rest unwritten.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

}  // namespace

FileTTLCache::FileTTLCache(Config cfg, common::Clock& clock)
    : cfg_(std::move(cfg)), clock_(clock) {}

FileTTLCache::~FileTTLCache() {
  cacheProcessingQuit_.request_stop();
  if (sweep_.joinable()) sweep_.join();
}

// Exactly 64 characters, all lowercase hex; uppercase, slashes and dots are refused, so a name can
// never leave the folder.
bool FileTTLCache::IsEntryName(const std::string& name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool FileTTLCache::IsTempName(const std::string& name) {
  // "." + entry name + ".tmp" + process ID, as Put writes them.
  constexpr std::size_t kPrefix = 1 + 64 + 4;
  // kPrefix is 69 and the size must exceed it, so at least one PID digit must follow: ".<64
  // hex>.tmp4242" passes, while ".<64 hex>.tmp" and ".notes.tmp1" do not.
  return name.size() > kPrefix && name[0] == '.' && IsEntryName(name.substr(1, 64)) &&
         name.compare(65, 4, ".tmp") == 0 &&
         name.find_first_not_of("0123456789", kPrefix) == std::string::npos;
}

Status FileTTLCache::start() {
  std::error_code ec;
  fs::create_directories(cfg_.directory, ec);
  // Replaces the mode with 0700 even when the folder already existed.
  if (!ec) fs::permissions(cfg_.directory, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    log::Logf("Could Not Create Cache Directory: {}", ec.message());
    return Error("Could Not Create Cache Directory: " + ec.message());
  }
  int64_t used = 0;
  for (fs::directory_iterator it(cfg_.directory, ec), end; !ec && it != end; it.increment(ec)) {
    // A temporary file of a write that a crash cut short: never an entry, so it goes.
    if (IsTempName(it->path().filename().string())) {
      // If unlink fails, the file is logged and then counted like any other file below.
      if (::unlink(it->path().c_str()) == 0) continue;
      log::Logf("Failed to remove an unfinished cache file: {}", std::strerror(errno));
    }
    // Every file that is not deleted counts toward used, entry or not; a file that vanishes
    // between listing and lstat is skipped.
    auto info = Lstat(it->path().string());
    if (info) used += info->size;
  }
  if (ec) {
    log::Logf("could not determine the space available in the cache {}", ec.message());
    return Error("could not determine the space available in the cache " + ec.message());
  }
  // May go negative when the folder already holds more than the limit, e.g. 100 - 150 = -50; Put
  // then refuses every new entry until Remove or the sweep raise it again.
  freeSpace_ = cfg_.maxCacheSizeBytes - used;
  if (!cfg_.startSweep) return Status::Ok();
  sweep_ = std::thread(
      [this, stop = cacheProcessingQuit_.get_token()] { StartExpirationProcessing(stop); });
  return Status::Ok();
}

int64_t FileTTLCache::FreeSpace() const {
  std::lock_guard lock(mu_);
  return freeSpace_;
}

Result<std::string> FileTTLCache::Get(const std::string& filename) {
  if (!IsEntryName(filename)) return Error("not a cache entry name");
  const std::string path = cfg_.directory + "/" + filename;
  auto info = Lstat(path);
  if (!info) {
    log::Logf("could not retrieve file from cache: {}", info.error().message());
    return info.error();
  }
  // An entry exactly ttl old is already expired; the file is left in place for the sweep.
  if (clock_.Now() - info->modified >= cfg_.ttl) return Error(std::string(kExpiredError));
  // O_NOFOLLOW makes open fail if the entry was replaced by a symlink after the lstat above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Errno("open " + path);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Errno("read " + path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so at most one 64 KiB chunk past kMaxEntryBytes is read before
    // giving up.
    if (static_cast<int64_t>(data.size()) > kMaxEntryBytes) {
      ::close(fd);
      return Error("cached entry is too large");
    }
  }
  ::close(fd);
  return data;
}

Status FileTTLCache::Put(const std::string& filename, std::string_view data) {
  if (!IsEntryName(filename)) return Error(std::string(kWrongNameError));
  const std::string path = cfg_.directory + "/" + filename;
  const auto size = static_cast<int64_t>(data.size());
  bool isNew = false;
  {
    std::lock_guard lock(mu_);
    struct stat st {};
    // Any existing file at the path, even an expired one, counts as not new, so overwriting it
    // reserves nothing and leaves the budget unchanged.
    isNew = ::lstat(path.c_str(), &st) != 0;
    if (isNew && freeSpace_ < size) return Error(std::string(kNoSpaceError));
    // Reserved now, so two writers cannot both pass the test.
    if (isNew) freeSpace_ -= size;
  }
  // The PID suffix keeps processes from sharing a temp file and is the form IsTempName recognises
  // at start().
  const std::string temp = fmt::format("{}/.{}.tmp{}", cfg_.directory, filename, ::getpid());
  // Every failure after the reservation goes through here: the temp file is deleted and a new
  // entry's reserved bytes are refunded.
  const auto fail = [&](Error e) -> Status {
    ::unlink(temp.c_str());
    if (isNew) {
      std::lock_guard lock(mu_);
      freeSpace_ += size;
    }
    log::Log("Failed to cache the data: " + e.message());
    return e;
  };
  // Mode 0600 with O_TRUNC, so a temp file left by an earlier attempt of the same process is
  // overwritten.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Errno("open " + temp));
  Status st = WriteAll(fd, data);
  // The entry's age counts on the cache's clock.
  using namespace std::chrono;
  const auto now = duration_cast<nanoseconds>(clock_.Now().time_since_epoch()).count();
  // Both atime and mtime get the clock's time, split into whole seconds and a nanosecond
  // remainder; e.g. 1500000000 ns becomes {1, 500000000}.
  const timespec times[2] = {{now / 1000000000, now % 1000000000},
                             {now / 1000000000, now % 1000000000}};
  if (st && ::futimens(fd, times) != 0) st = Errno("futimens " + temp);
  if (st && ::fsync(fd) != 0) st = Errno("fsync " + temp);
  // Close runs even after an earlier failure so the descriptor is released; its own error is kept
  // only if nothing failed first.
  if (::close(fd) != 0 && st) st = Errno("close " + temp);
  if (!st) return fail(st.error());
  // rename replaces any existing entry in one step, so a reader sees the old or the new content,
  // never a mix.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(Errno("rename " + temp));
  return Status::Ok();
}

Status FileTTLCache::Remove(const std::string& cachedFilePath) {
  const fs::path p(cachedFilePath);
  // Compares the parent as a path, so only a file directly inside cfg_.directory with an entry
  // name can be deleted; "/etc/passwd" is refused.
  if (p.parent_path() != fs::path(cfg_.directory) || !IsEntryName(p.filename().string())) {
    return Error("not an entry of the cache: " + cachedFilePath);
  }
  int64_t size = 0;
  // A failed lstat leaves size at 0, so the deletion still goes ahead but refunds nothing.
  if (auto info = Lstat(cachedFilePath); info) {
    size = info->size;
  } else {
    log::Log("Could not retrieve the file info for the file to be removed");
  }
  if (::unlink(cachedFilePath.c_str()) != 0) {
    auto e = Errno("remove " + cachedFilePath);
    log::Logf("failed to remove the cached file: {}", e.message());
    return e;
  }
  // Only a deletion that happened gives space back, so an entry is never counted twice.
  std::lock_guard lock(mu_);
  freeSpace_ += size;
  return Status::Ok();
}

void FileTTLCache::SweepOnce() {
  std::vector<EntryInfo> entries;
  std::error_code ec;
  for (fs::directory_iterator it(cfg_.directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (!IsEntryName(it->path().filename().string())) continue;
    if (auto info = Lstat(it->path().string()); info) entries.push_back(*info);
  }
  if (ec) return;
  // Oldest first, so the loop stops at the first entry still within its TTL: with a 30-day TTL and
  // entries 40, 35 and 10 days old, two are removed and the loop breaks on the third.
  std::sort(entries.begin(), entries.end(),
            [](const EntryInfo& a, const EntryInfo& b) { return a.modified < b.modified; });
  const auto now = clock_.Now();
  for (const auto& e : entries) {
    if (now - e.modified < cfg_.ttl) break;
    if (auto st = Remove(e.path); !st)
      log::Logf("Failed to remove cache file: {}", st.error().message());
  }
}

// SleepFor comes first, so no sweep runs at start(); the loop ends once SleepFor returns false.
void FileTTLCache::StartExpirationProcessing(std::stop_token stop) {
  while (clock_.SleepFor(cfg_.checkExpirationInterval, stop)) SweepOnce();
}

Result<std::string> ChecksumFileTTLCache::Get(const std::string& filename) {
  auto data = FileTTLCache::Get(filename);
  if (!data) return data;
  // A mismatch deletes the entry, so the next request for this checksum misses the cache and
  // fetches fresh content.
  if (sigverify::Sha256Hex(*data) != filename) {
    (void)Remove(Directory() + "/" + filename);
    return Error("cached entry does not match its checksum");
  }
  return data;
}

Status ChecksumFileTTLCache::Put(const std::string& filename, std::string_view data) {
  // The name must equal the content's hash, so a mislabelled script is never stored.
  if (sigverify::Sha256Hex(data) != filename) return Error(std::string(kWrongNameError));
  return FileTTLCache::Put(filename, data);
}

Result<std::unique_ptr<ChecksumFileTTLCache>> ChecksumFileTTLCache::New(Config cfg,
                                                                        common::Clock& clock) {
  std::unique_ptr<ChecksumFileTTLCache> cache(new ChecksumFileTTLCache(std::move(cfg), clock));
  // start() runs only once the object is fully built, because the sweep thread it launches uses
  // this.
  if (auto st = cache->start(); !st) return st.error();
  return cache;
}

Result<std::unique_ptr<ChecksumFileTTLCache>> NewFileTTLCache(common::Clock& clock) {
  // A relative path, resolved against the working directory when the common folder is unknown.
  std::string folder = "script_cache";
  if (auto common = common::layout::BrokerPaths().GetBrantleCommonFolderPath(); common) {
    folder = *common + "/script_cache";
  } else {
    log::Log("Can't find Brantle common folder. Using working directory");
  }
  return ChecksumFileTTLCache::New({.directory = folder}, clock);
}

}  // namespace brantle::scriptcache
