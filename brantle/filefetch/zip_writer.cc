#include "brantle/filefetch/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "brantle/filefetch/file_utils.h"
#include "common/fs/errno_text.h"
#include "common/log/logger.h"
#include "common/text/utf8.h"

namespace brantle::filefetch {
namespace {

using common::Error;
using common::Status;
using common::fs::PathErrorText;
using common::log::Logf;

constexpr zip_uint32_t kDeflateLevel = 6;

// What the file sources of one archive share: the stop token, the byte budget and the first
// failure.
struct ArchiveRun {
  std::stop_token ctx;
  uint64_t budget = 0;
  uint64_t read = 0;  // bytes read from all files so far
  std::string failure;
  bool cancelled = false;
};

// A libzip source that opens its file only when libzip reads it (so one descriptor at a time),
// refuses anything but a regular file, and fails once the broker stops.
struct FileSource {
  ArchiveRun* run;
  std::string path;
  time_t mtime;
  int fd = -1;
  uint64_t left = 0;  // of the size the file had when opened: a growing file is cut there
  zip_error_t error;
};

zip_int64_t failSource(FileSource& s, std::string text, int zipError, int sysError) {
  if (s.run->failure.empty()) s.run->failure = std::move(text);
  zip_error_set(&s.error, zipError, sysError);
  return -1;
}

bool stopped(FileSource& s) {
  if (!s.run->ctx.stop_requested()) return false;
  if (!s.run->cancelled) common::log::Log("ctx.Done() triggered");
  s.run->cancelled = true;
  return true;
}

zip_int64_t openSource(FileSource& s) {
  if (stopped(s)) return failSource(s, "context canceled", ZIP_ER_CANCELLED, 0);
  s.fd = ::open(s.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (s.fd < 0) {
    int err = errno;
    std::string text = PathErrorText("open", s.path, err);
    Logf("Can't open file {} for read. Err: {}", s.path, text);
    return failSource(s, text, ZIP_ER_OPEN, err);
  }
  struct stat st;
  if (::fstat(s.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string text = NotRegularFileText(s.path);
    Logf("Can't open file {} for read. Err: {}", s.path, text);
    return failSource(s, text, ZIP_ER_OPEN, 0);
  }
  s.left = static_cast<uint64_t>(st.st_size);
  return 0;
}

zip_int64_t readSource(FileSource& s, void* data, zip_uint64_t len) {
  if (stopped(s)) return failSource(s, "context canceled", ZIP_ER_CANCELLED, 0);
  len = std::min<zip_uint64_t>(len, s.left);
  if (len == 0) return 0;
  for (;;) {
    ssize_t n = ::read(s.fd, data, len);
    if (n >= 0) {
      s.left -= static_cast<uint64_t>(n);
      s.run->read += static_cast<uint64_t>(n);
      if (s.run->read > s.run->budget) {
        std::string text = "disk space limit reached: the fetch reads more than its budget of " +
                           std::to_string(s.run->budget) + " bytes";
        Logf("Could not copy file into zip archive. Err: {}", text);
        return failSource(s, text, ZIP_ER_WRITE, ENOSPC);
      }
      return n;
    }
    if (errno == EINTR) continue;
    int err = errno;
    std::string text = PathErrorText("read", s.path, err);
    Logf("Could not copy file into zip archive. Err: {}", text);
    return failSource(s, text, ZIP_ER_READ, err);
  }
}

zip_int64_t fileSourceCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& s = *static_cast<FileSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      return openSource(s);
    case ZIP_SOURCE_READ:
      return readSource(s, data, len);
    case ZIP_SOURCE_CLOSE:
      if (s.fd >= 0) ::close(s.fd);
      s.fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) return -1;
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->mtime = s.mtime;
      st->valid |= ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s.error, data, len);
    case ZIP_SOURCE_FREE:
      if (s.fd >= 0) ::close(s.fd);
      zip_error_fini(&s.error);
      delete &s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string zipErrorText(zip_t* za) { return zip_strerror(za); }

bool IsUtf8(std::string_view s) {
  while (!s.empty()) {
    const auto [rune, size] = common::text::DecodeRune(s);
    if (rune == common::text::kRuneError && size == 1) return false;
    s.remove_prefix(size);
  }
  return true;
}

// Adds one entry whose data is read at close time.
Status addFileToArchive(zip_t* za, ArchiveRun& run, const std::string& path,
                        const std::string& password, bool disableEncryption) {
  auto* state = new FileSource{&run, path, std::time(nullptr), -1, 0, {}};
  zip_error_init(&state->error);
  zip_source_t* src = zip_source_function(za, fileSourceCallback, state);
  if (!src) {
    zip_error_fini(&state->error);
    delete state;
    std::string text = zipErrorText(za);
    Logf("CreateFileWriter failed. Err: {}", text);
    return Error(text);
  }
  // A name that is not UTF-8 is stored as its bytes without the UTF-8 mark, as Info-ZIP does.
  const zip_flags_t encoding = IsUtf8(path) ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW;
  zip_int64_t index = zip_file_add(za, path.c_str(), src, encoding | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(src);
    std::string text = zipErrorText(za);
    Logf("CreateFileWriter failed. Err: {}", text);
    return Error(text);
  }
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0) {
    std::string text = zipErrorText(za);
    Logf("Creating FileHeader failed. Err: {}", text);
    Logf("CreateFileWriter failed. Err: {}", text);
    return Error(text);
  }
  if (!disableEncryption && zip_file_set_encryption(za, i, ZIP_EM_AES_256, password.c_str()) != 0) {
    std::string text = zipErrorText(za);
    Logf("Can't encrypt file {}. Err: {}", path, text);
    Logf("CreateFileWriter failed. Err: {}", text);
    return Error(text);
  }
  return Status::Ok();
}

}  // namespace

Status CompressFilesList(std::stop_token ctx, const std::vector<std::string>& files,
                         const std::string& password, bool disableEncryption,
                         const std::string& archivePath, uint64_t byteBudget) {
  int zerr = 0;
  zip_t* za = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_EXCL, &zerr);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = std::string("open ") + archivePath + ": " + zip_error_strerror(&e);
    zip_error_fini(&e);
    return Error(text);
  }
  ArchiveRun run{ctx, byteBudget, 0, "", false};
  for (const auto& file : files) {
    if (Status added = addFileToArchive(za, run, file, password, disableEncryption); !added) {
      zip_discard(za);
      return added;
    }
  }
  // libzip writes everything here, reading each file in turn.
  if (zip_close(za) != 0) {
    std::string text = run.failure.empty() ? zipErrorText(za) : run.failure;
    zip_discard(za);
    ::unlink(archivePath.c_str());
    if (!run.cancelled) {
      Logf("Could not close and finalize the zip archiving operation. Err: {}", text);
    }
    return Error(text);
  }
  if (::chmod(archivePath.c_str(), 0600) != 0) {
    std::string text = PathErrorText("chmod", archivePath, errno);
    ::unlink(archivePath.c_str());
    return Error(text);
  }
  return Status::Ok();
}

}  // namespace brantle::filefetch
