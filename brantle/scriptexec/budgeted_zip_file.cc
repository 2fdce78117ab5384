/*
 * Adapts a file on disk to libzip's source callback protocol for writing one new archive. libzip
 * drives BudgetedFile through Callback: BEGIN_WRITE opens a fresh temp file, WRITE and SEEK_WRITE
 * move through it while only growth of the file is charged to the TempFolderStat, and COMMIT_WRITE
 * fsyncs and renames it over path. ROLLBACK_WRITE and FREE delete the temp file, and FREE also
 * deletes the state, which the source owns from creation.
 */
#include "brantle/scriptexec/budgeted_zip_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brantle::scriptexec {
namespace {

struct BudgetedFile {
  std::string path;
  runner::TempFolderStat& stat;
  std::string tempPath;
  int fd = -1;
  zip_uint64_t offset = 0;  // where the next write goes
  zip_uint64_t end = 0;     // the file's length, charged to the budget
  zip_error_t error{};

  // Records the error for libzip to fetch with ZIP_SOURCE_ERROR and returns -1, libzip's failure
  // value.
  zip_int64_t Fail(int zipError, int sysError) {
    zip_error_set(&error, zipError, sysError);
    return -1;
  }

  void Discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!tempPath.empty()) ::unlink(tempPath.c_str());
    tempPath.clear();
  }

  zip_int64_t BeginWrite() {
    // Drops the temp file of any earlier attempt before starting again.
    Discard();
    std::string pattern = path + ".XXXXXX";
    // mkostemp makes a uniquely named file with mode 0600 beside path, so the rename at commit
    // stays within one filesystem.
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return Fail(ZIP_ER_TMPOPEN, errno);
    tempPath = pattern;
    offset = end = 0;
    return 0;
  }

  zip_int64_t Write(const char* data, zip_uint64_t len) {
    // Only bytes beyond the current end are charged, so rewriting after a seek back costs nothing:
    // with end 100 and offset 40, a 30-byte write charges 0 and an 80-byte write charges 20.
    const zip_uint64_t newEnd = std::max(end, offset + len);
    if (auto st = stat.AddBytes(newEnd - end); !st) {
      stat.SetLastError(st.error());
      return Fail(ZIP_ER_WRITE, ENOSPC);
    }
    // The charge is made before the bytes are written.
    end = newEnd;
    for (zip_uint64_t done = 0; done < len;) {
      // pwrite at an explicit offset, so the descriptor's own position plays no part.
      const ssize_t n = ::pwrite(fd, data + done, len - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ZIP_ER_WRITE, errno);
      done += static_cast<zip_uint64_t>(n);
    }
    offset += len;
    return static_cast<zip_int64_t>(len);
  }

  zip_int64_t Commit() {
    if (::fsync(fd) != 0) return Fail(ZIP_ER_WRITE, errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return Fail(ZIP_ER_WRITE, errno);
    if (::rename(tempPath.c_str(), path.c_str()) != 0) return Fail(ZIP_ER_RENAME, errno);
    tempPath.clear();
    return 0;
  }
};

zip_int64_t Callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* f = static_cast<BudgetedFile*>(state);
  switch (cmd) {
    case ZIP_SOURCE_STAT:
      // A new archive: nothing to read.
      return f->Fail(ZIP_ER_READ, ENOENT);
    case ZIP_SOURCE_BEGIN_WRITE:
      return f->BeginWrite();
    case ZIP_SOURCE_WRITE:
      return f->Write(static_cast<const char*>(data), len);
    case ZIP_SOURCE_SEEK_WRITE: {
      const zip_int64_t to =
          zip_source_seek_compute_offset(f->offset, f->end, data, len, &f->error);
      if (to < 0) return -1;
      f->offset = static_cast<zip_uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(f->offset);
    case ZIP_SOURCE_COMMIT_WRITE:
      return f->Commit();
    case ZIP_SOURCE_ROLLBACK_WRITE:
      f->Discard();
      return 0;
    case ZIP_SOURCE_REMOVE:
      // Removing a file that is already gone counts as success.
      if (::unlink(f->path.c_str()) != 0 && errno != ENOENT) return f->Fail(ZIP_ER_REMOVE, errno);
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&f->error, data, len);
    case ZIP_SOURCE_FREE:
      f->Discard();
      zip_error_fini(&f->error);
      delete f;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Declares the writable command set; any command not handled above falls to the default and
      // fails.
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    default:
      return f->Fail(ZIP_ER_OPNOTSUPP, 0);
  }
}

}  // namespace

zip_source_t* NewBudgetedZipFile(const std::string& path, runner::TempFolderStat& stat,
                                 zip_error_t* error) {
  // Aggregate order follows the fields: path, stat, tempPath, fd, offset, end, error.
  auto* state = new BudgetedFile{path, stat, {}, -1, 0, 0, {}};
  zip_error_init(&state->error);
  zip_source_t* src = zip_source_function_create(Callback, state, error);
  // No source took ownership, so the state is freed here.
  if (src == nullptr) {
    zip_error_fini(&state->error);
    delete state;
  }
  return src;
}

}  // namespace brantle::scriptexec
