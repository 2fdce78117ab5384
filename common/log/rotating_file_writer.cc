#include "common/log/rotating_file_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace common::log {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::uint64_t kMegabyte = 1024 * 1024;
constexpr std::string_view kCompressSuffix = ".gz";

std::string Errno() { return std::strerror(errno); }

// "2006-01-02T15-04-05.000" in UTC, milliseconds truncated.
std::string FormatBackupTime(Clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  auto frac = ms - static_cast<long long>(secs) * 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::optional<Clock::time_point> ParseBackupTime(std::string_view s) {
  if (s.size() != 23) return std::nullopt;
  auto field = [s](std::size_t pos, std::size_t len) {
    int v = -1;
    auto [end, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, v);
    return ec == std::errc() && end == s.data() + pos + len ? v : -1;
  };
  std::tm tm{};
  tm.tm_year = field(0, 4) - 1900;
  tm.tm_mon = field(5, 2) - 1;
  tm.tm_mday = field(8, 2);
  tm.tm_hour = field(11, 2);
  tm.tm_min = field(14, 2);
  tm.tm_sec = field(17, 2);
  int ms = field(20, 3);
  auto t = Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
  // Printing it back rejects every malformed or out-of-range field (month 13, 31 February, ...).
  if (FormatBackupTime(t) != s) return std::nullopt;
  return t;
}

// Go's filepath.Ext of the last path element: from its last dot on, or empty.
std::string Extension(const std::string& base) {
  auto dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

struct Backup {
  fs::path path;
  Clock::time_point time;
};

// Rotated files of `filename`, newest first.
std::vector<Backup> ListBackups(const fs::path& filename) {
  std::string base = filename.filename().string();
  std::string ext = Extension(base);
  std::string prefix = base.substr(0, base.size() - ext.size()) + "-";
  std::vector<Backup> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(filename.parent_path(), ec)) {
    if (entry.is_directory(ec)) continue;
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    for (std::string suffix : {ext, ext + std::string(kCompressSuffix)}) {
      if (name.size() < prefix.size() + suffix.size() || !name.ends_with(suffix)) continue;
      auto stamp =
          std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
      if (auto t = ParseBackupTime(stamp)) {
        out.push_back({entry.path(), *t});
        break;
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });
  return out;
}

// Log lines carry command content, so whatever the writer creates is for its owner only.
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kNewFolderMode = 0700;

// Creates `dir` and its missing parents owner-only (before the process mask).
Status MakeDirs(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return Status::Ok();
  if (Status s = MakeDirs(dir.parent_path()); !s) return s;
  if (::mkdir(dir.c_str(), kNewFolderMode) != 0 && errno != EEXIST) {
    return Error(fmt::format("mkdir {}: {}", dir.string(), Errno()));
  }
  return Status::Ok();
}

// The name a compressed copy of `dst` is written under until it is complete: hidden, so that it
// is never taken for a backup, and unique.
std::string CompressTemplate(const fs::path& dst) {
  return (dst.parent_path() / ("." + dst.filename().string() + ".XXXXXX")).string();
}

// Whether `name` is such a temporary name, of a backup whose name starts with `prefix`.
bool IsCompressTemp(std::string_view name, std::string_view prefix) {
  if (!name.starts_with('.') || !name.substr(1).starts_with(prefix)) return false;
  const std::size_t gz = name.rfind(std::string(kCompressSuffix) + ".");
  return gz != std::string_view::npos && name.size() == gz + kCompressSuffix.size() + 7;
}

// Removes the temporary copies a compression cut short (a crash, a full disk) left behind.
void RemoveCompressTemps(const fs::path& filename) {
  std::string base = filename.filename().string();
  std::string prefix = base.substr(0, base.size() - Extension(base).size()) + "-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(filename.parent_path(), ec)) {
    if (IsCompressTemp(entry.path().filename().string(), prefix)) fs::remove(entry.path(), ec);
  }
}

// Gzips `in` into the open file `out`, then flushes it to disk. Closes neither.
bool GzipInto(int in, int out) {
  const int gzFd = ::dup(out);
  gzFile gz = gzFd < 0 ? nullptr : gzdopen(gzFd, "wb");
  if (gz == nullptr) {
    if (gzFd >= 0) ::close(gzFd);
    return false;
  }
  bool ok = true;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ok = gzclose(gz) == Z_OK && ok;
  return ok && ::fsync(out) == 0;
}

// Gzips `src` into `dst` with the same permissions, then removes `src`. The copy is written to an
// owner-only temporary file and renamed once it is complete and on disk, so `dst` never names a
// partial copy (for a reader, or after a crash).
Status CompressFile(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error(fmt::format("failed to open log file {}: {}", src.string(), Errno()));
  struct stat st {};
  mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 0777) : kNewFileMode;
  std::string temp = CompressTemplate(dst);
  int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    std::string err = Errno();
    ::close(in);
    return Error(fmt::format("failed to open compressed log file {}: {}", dst.string(), err));
  }
  bool ok = GzipInto(in, out) && ::fchmod(out, mode) == 0;
  ok = ::close(out) == 0 && ok;
  ::close(in);
  std::error_code ec;
  if (ok) fs::rename(temp, dst, ec);
  if (!ok || ec) {
    fs::remove(temp, ec);
    return Error(fmt::format("failed to compress log file {}", src.string()));
  }
  fs::remove(src, ec);
  return Status::Ok();
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(Options options, NowFn now)
    : options_(std::move(options)),
      max_size_(static_cast<std::uint64_t>(std::max(options_.max_size_mb, 1)) * kMegabyte),
      now_(now ? std::move(now) : NowFn([] { return Clock::now(); })),
      miller_([this](std::stop_token stop) { millLoop(stop); }) {}

RotatingFileWriter::~RotatingFileWriter() {
  // Work asked for before is still done: the worker ends once nothing is pending.
  miller_.request_stop();
  if (miller_.joinable()) miller_.join();
  closeFile();
}

void RotatingFileWriter::requestMill() {
  if (options_.max_backups == 0 && options_.max_age_days == 0 && !options_.compress) return;
  {
    std::lock_guard lock(millMu_);
    millRequest_ = now_();
  }
  millWanted_.notify_one();
}

void RotatingFileWriter::millLoop(std::stop_token stop) {
  std::unique_lock lock(millMu_);
  for (;;) {
    millWanted_.wait(lock, stop, [this] { return millRequest_.has_value(); });
    if (!millRequest_) return;  // stopped with nothing pending
    Clock::time_point now = *millRequest_;
    millRequest_.reset();
    milling_ = true;
    lock.unlock();
    mill(now);
    lock.lock();
    milling_ = false;
    millDone_.notify_all();
  }
}

void RotatingFileWriter::WaitForBackgroundWork() {
  std::unique_lock lock(millMu_);
  millDone_.wait(lock, [this] { return !millRequest_ && !milling_; });
}

Status RotatingFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (bytes.size() > max_size_) {
    return Error(
        fmt::format("write length {} exceeds maximum file size {}", bytes.size(), max_size_));
  }
  if (fd_ < 0) {
    if (Status s = openExistingOrNew(bytes.size()); !s) return s;
  } else if (size_ + bytes.size() > max_size_) {
    if (Status s = rotate(); !s) return s;
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("write {}: {}", options_.filename.string(), Errno()));
    }
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

Status RotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  closeFile();
  return Status::Ok();
}

void RotatingFileWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status RotatingFileWriter::openExistingOrNew(std::uint64_t write_len) {
  requestMill();
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return Error(fmt::format("error getting log file info: {}", Errno()));
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size + write_len >= max_size_) return rotate();
  fd_ = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file we cannot append to is set aside and a fresh one started.
  if (fd_ < 0) return openNew();
  size_ = size;
  return Status::Ok();
}

Status RotatingFileWriter::openNew() {
  if (Status s = MakeDirs(options_.filename.parent_path()); !s) {
    return Error::Wrap("can't make directories for new logfile: " + s.error().message(), s.error());
  }
  // A file being rotated hands its mode on to its successor.
  mode_t mode = kNewFileMode;
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    std::error_code ec;
    fs::rename(options_.filename, backupName(), ec);
    if (ec) return Error("can't rename log file: " + ec.message());
  }
  fd_ =
      ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd_ < 0) return Error("can't open new logfile: " + Errno());
  size_ = 0;
  return Status::Ok();
}

Status RotatingFileWriter::rotate() {
  closeFile();
  if (Status s = openNew(); !s) return s;
  requestMill();
  return Status::Ok();
}

fs::path RotatingFileWriter::backupName() const {
  std::string base = options_.filename.filename().string();
  std::string ext = Extension(base);
  std::string name =
      base.substr(0, base.size() - ext.size()) + "-" + FormatBackupTime(now_()) + ext;
  return options_.filename.parent_path() / name;
}

void RotatingFileWriter::mill(Clock::time_point now) {
  std::vector<Backup> files = ListBackups(options_.filename);
  std::vector<Backup> keep;
  std::error_code ec;
  // A file and its compressed copy count as one backup.
  std::vector<std::string> seen;
  auto cutoff = now - std::chrono::hours(24) * options_.max_age_days;
  for (const Backup& f : files) {
    std::string name = f.path.filename().string();
    if (name.ends_with(kCompressSuffix)) name.resize(name.size() - kCompressSuffix.size());
    if (std::find(seen.begin(), seen.end(), name) == seen.end()) seen.push_back(name);
    bool too_many =
        options_.max_backups > 0 && seen.size() > static_cast<std::size_t>(options_.max_backups);
    bool too_old = options_.max_age_days > 0 && f.time < cutoff;
    if (too_many || too_old) {
      fs::remove(f.path, ec);
    } else {
      keep.push_back(f);
    }
  }
  if (!options_.compress) return;
  RemoveCompressTemps(options_.filename);
  for (const Backup& f : keep) {
    std::string p = f.path.string();
    if (!p.ends_with(kCompressSuffix)) (void)CompressFile(f.path, p + std::string(kCompressSuffix));
  }
}

}  // namespace common::log
