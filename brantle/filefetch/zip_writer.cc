/*
 * Builds an archive on disk from a list of file paths, streaming each file through ZipStreamWriter
 * into a new file. FetchArchive owns the output descriptor, and its zip writer's sink calls write,
 * which shows each run to the observer and then writes it out. Add opens, checks and copies one
 * file, and Finish writes the directory. The first failure of either is kept in failure_ and
 * returned by every later call. Until Finish succeeds, destroying the object removes the file, so
 * a failed or cancelled fetch leaves no partial archive.
 */
#include "brantle/filefetch/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "brantle/filefetch/file_utils.h"
#include "common/fs/errno_text.h"
#include "common/log/logger.h"

namespace brantle::filefetch {
namespace {

using common::Error;
using common::Result;
using common::Status;
using common::fs::PathErrorText;
using common::fs::UniqueFd;
using common::log::Logf;

constexpr std::size_t kReadSize = 256 * 1024;

}  // namespace

Result<std::unique_ptr<FetchArchive>> FetchArchive::Create(std::stop_token ctx,
                                                           const std::string& archivePath,
                                                           Options options) {
  // O_EXCL refuses an existing path, so no file is overwritten, and mode 0600 limits the archive
  // to its owner.
  UniqueFd fd(::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error(PathErrorText("open", archivePath, errno));
  return std::unique_ptr<FetchArchive>(
      new FetchArchive(std::move(ctx), archivePath, std::move(fd), std::move(options)));
}

// Encryption is off when disabled, even with a password, and zip64 is chosen per entry rather than
// forced. zip_'s setup reads options_, so options_ must be constructed before zip_.
FetchArchive::FetchArchive(std::stop_token ctx, std::string path, UniqueFd fd, Options options)
    : ctx_(std::move(ctx)),
      path_(std::move(path)),
      fd_(std::move(fd)),
      options_(std::move(options)),
      zip_([this](std::string_view bytes) { return write(bytes); },
           {options_.disableEncryption ? std::string() : options_.password, false}),
      buffer_(kReadSize) {}

FetchArchive::~FetchArchive() {
  if (!finished_) ::unlink(path_.c_str());
}

Status FetchArchive::write(std::string_view bytes) {
  // The observer sees each run before it is written, including a run whose write then fails.
  if (options_.observer) options_.observer(bytes);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    // An interrupted write is retried, and after a short write the loop continues with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(PathErrorText("write", path_, errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

Status FetchArchive::stopped() {
  if (!ctx_.stop_requested()) return Status::Ok();
  // Logs only at the first stop seen; later calls return the same error without logging.
  if (!cancelled_) common::log::Log("ctx.Done() triggered");
  cancelled_ = true;
  return Error("context canceled");
}

Status FetchArchive::spoil(Status failure) {
  // Keeps only the first failure; an ok status or a later error leaves failure_ as it is.
  if (!failure && failure_) failure_ = failure;
  return failure;
}

Status FetchArchive::Add(const std::string& file) {
  // After any earlier failure, every later call returns that failure.
  if (!failure_) return failure_;
  if (Status st = stopped(); !st) return spoil(st);
  // O_NONBLOCK keeps the open of a FIFO or device from blocking; the check below then refuses such
  // files as not regular.
  UniqueFd in(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) {
    std::string text = PathErrorText("open", file, errno);
    Logf("Can't open file {} for read. Err: {}", file, text);
    return spoil(Error(text));
  }
  struct stat st;
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string text = NotRegularFileText(file);
    Logf("Can't open file {} for read. Err: {}", file, text);
    return spoil(Error(text));
  }
  // The size at open decides the entry's zip64 form and also caps how much is copied.
  const auto size = static_cast<uint64_t>(st.st_size);
  if (Status begun = zip_.BeginEntry(file, size); !begun) {
    Logf("CreateFileWriter failed. Err: {}", begun.error().message());
    return spoil(begun);
  }
  if (Status copied = copyFile(file, in.get(), size); !copied) return spoil(copied);
  return spoil(zip_.EndEntry());
}

// Copies at most `size` bytes: a file that grows meanwhile is cut where it was when opened.
Status FetchArchive::copyFile(const std::string& file, int fd, uint64_t size) {
  for (uint64_t left = size; left > 0;) {
    if (Status st = stopped(); !st) return st;
    ssize_t n = ::read(fd, buffer_.data(), std::min<uint64_t>(left, buffer_.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string text = PathErrorText("read", file, errno);
      Logf("Could not copy file into zip archive. Err: {}", text);
      return Error(text);
    }
    // Reaching the end of the file early, when a file shrank, gives a shorter entry.
    if (n == 0) break;
    left -= static_cast<uint64_t>(n);
    read_ += static_cast<uint64_t>(n);
    // read_ totals every file of the archive, so the budget bounds the whole fetch. With a budget
    // of 1000, files of 600 and 600 fail during the second, before its bytes reach the writer.
    if (read_ > options_.byteBudget) {
      std::string text = "disk space limit reached: the fetch reads more than its budget of " +
                         std::to_string(options_.byteBudget) + " bytes";
      Logf("Could not copy file into zip archive. Err: {}", text);
      return Error(text);
    }
    if (Status st = zip_.Write(buffer_.data(), static_cast<std::size_t>(n)); !st) {
      Logf("Could not copy file into zip archive. Err: {}", st.error().message());
      return st;
    }
  }
  return Status::Ok();
}

Status FetchArchive::Finish() {
  if (!failure_) return failure_;
  if (Status st = stopped(); !st) return spoil(st);
  Status done = zip_.Finish();
  if (!done) {
    Logf("Could not close and finalize the zip archiving operation. Err: {}",
         done.error().message());
    return spoil(done);
  }
  // From here on the destructor keeps the file.
  finished_ = true;
  return Status::Ok();
}

Status CompressFilesList(std::stop_token ctx, const std::vector<std::string>& files,
                         const std::string& password, bool disableEncryption,
                         const std::string& archivePath, uint64_t byteBudget,
                         const ArchiveObserver& observer) {
  auto archive = FetchArchive::Create(std::move(ctx), archivePath,
                                      {password, disableEncryption, byteBudget, observer});
  if (!archive) return archive.error();
  for (const auto& file : files) {
    // Stops at the first file that fails. Returning destroys the archive object, which removes the
    // partial file.
    if (Status added = (*archive)->Add(file); !added) return added;
  }
  return (*archive)->Finish();
}

}  // namespace brantle::filefetch
