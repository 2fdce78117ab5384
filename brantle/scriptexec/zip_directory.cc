/*
 * Packs a directory tree into a zip archive whose bytes are written through a budget-counting
 * source. Walk collects relative file paths in sorted depth-first order and skips the archive's
 * own path. Each file gets a libzip source: a plain file source, or an InflatingSource that
 * inflates zlib-compressed .stdout/.stderr files on the fly. Each entry is added with Deflate.
 * libzip reads the sources when zip_close writes the archive, so inflate errors and budget
 * refusals show up there. On any failure the archive is discarded instead of closed.
 */
#include "brantle/scriptexec/zip_directory.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "brantle/scriptexec/budgeted_zip_file.h"
#include "common/log/logger.h"

namespace brantle::scriptexec {

using common::Error;
using common::Status;
namespace fs = std::filesystem;

namespace {

// Matches on suffix alone: "data/1.stdout" matches, "x.stdout.txt" does not.
bool IsCompressedOutput(const std::string& name) {
  const auto endsWith = [&](std::string_view s) {
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  return endsWith(".stdout") || endsWith(".stderr");
}

// A libzip read source that inflates a zlib file while the archive is written.
struct InflatingSource {
  // Owns the file being inflated; it is opened on ZIP_SOURCE_OPEN, not at construction.
  std::string path;
  std::ifstream in;
  // Zero-initialised so that inflateInit sees null allocators and uses zlib's defaults.
  z_stream z{};
  // True between a successful inflateInit and inflateEnd, so the stream is ended exactly once on
  // close or free.
  bool zOpen = false;
  // Set once the zlib stream ends; later reads return 0, which libzip takes as end of data.
  bool ended = false;
  std::vector<char> input = std::vector<char>(128 * 1024);
  zip_error_t error{};

  // Inflates into libzip's buffer until at least one byte is produced or the stream ends, and
  // returns that count; a short read is allowed, since libzip asks again.
  zip_int64_t Read(void* data, zip_uint64_t len) {
    if (ended || len == 0) return 0;
    z.next_out = static_cast<Bytef*>(data);
    // Capped at 1 GiB so the count fits zlib's uInt.
    z.avail_out = static_cast<uInt>(std::min<zip_uint64_t>(len, 1u << 30));
    const uInt wanted = z.avail_out;
    while (z.avail_out == wanted) {
      if (z.avail_in == 0) {
        in.read(input.data(), static_cast<std::streamsize>(input.size()));
        z.next_in = reinterpret_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(in.gcount());
        // The input ran out before Z_STREAM_END, meaning the zlib stream is truncated.
        if (z.avail_in == 0) return Fail("zlib: unexpected end of " + path);
      }
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended = true;
        break;
      }
      // Z_BUF_ERROR only means no progress this call; the loop then refills the input and tries
      // again.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail("zlib: invalid data in " + path);
    }
    return static_cast<zip_int64_t>(wanted - z.avail_out);
  }

  // Records a read error for libzip to fetch through ZIP_SOURCE_ERROR, and returns -1 so the
  // current command fails.
  zip_int64_t Fail(const std::string& why) {
    common::log::Log(why);
    zip_error_set(&error, ZIP_ER_READ, 0);
    return -1;
  }

  // The state is owned by the libzip source from creation and is deleted on ZIP_SOURCE_FREE.
  static zip_int64_t Callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<InflatingSource*>(state);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        s->in.open(s->path, std::ios::binary);
        if (!s->in || inflateInit(&s->z) != Z_OK) return s->Fail("open " + s->path);
        s->zOpen = true;
        return 0;
      case ZIP_SOURCE_READ:
        return s->Read(data, len);
      case ZIP_SOURCE_CLOSE:
        if (s->zOpen && inflateEnd(&s->z) != Z_OK) {
          common::log::Logf("Failed to close zlib reader {}\n", s->path);
        }
        s->zOpen = false;
        s->in.close();
        return 0;
      // No stat fields are marked valid, because the inflated size is unknown until the stream is
      // read.
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
      case ZIP_SOURCE_FREE:
        // Covers a source freed while still open, before deleting its state.
        if (s->zOpen) inflateEnd(&s->z);
        delete s;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // Advertises exactly these commands; any other command reaches the default case and is
        // refused.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// Files below `dir`, relative, in the order of a lexical depth-first walk.
Status Walk(const fs::path& root, const fs::path& dir, const fs::path& skip,
            std::vector<std::string>& files) {
  // Errors from the iterator end the loop and are reported; a partly listed folder is never used.
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Error("walk " + dir.string() + ": " + ec.message());
  // Sorts by file name bytes, so the entry order does not depend on the order the file system
  // returns.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& e : entries) {
    // symlink_status does not follow links, so a link is never descended into and is listed like a
    // file.
    const auto status = e.symlink_status(ec);
    if (ec) return Error("walk " + e.path().string() + ": " + ec.message());
    if (fs::is_directory(status)) {
      if (auto st = Walk(root, e.path(), skip, files); !st) return st;
    } else if (e.path() != skip) {
      files.push_back(fs::relative(e.path(), root).generic_string());
    }
  }
  return Status::Ok();
}

zip_source_t* SourceFor(zip_t* za, const fs::path& file, const std::string& name) {
  // Other files are read as stored, whole (start 0, length -1).
  if (!IsCompressedOutput(name)) return zip_source_file(za, file.c_str(), 0, -1);
  auto* state = new InflatingSource;
  state->path = file.string();
  zip_error_init(&state->error);
  zip_source_t* src = zip_source_function(za, &InflatingSource::Callback, state);
  // libzip never took the state, so it is freed here.
  if (src == nullptr) delete state;
  return src;
}

}  // namespace

Status ZipDirectory(const std::string& from, const std::string& to, runner::TempFolderStat& stat) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* target = NewBudgetedZipFile(to, stat, &ze);
  // The target belongs to this function until zip_open_from_source succeeds; on failure it is
  // freed here.
  zip_t* za = target ? zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &ze) : nullptr;
  if (za == nullptr) {
    if (target != nullptr) zip_source_free(target);
    Error e("create " + to + ": " + zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return e;
  }
  zip_error_fini(&ze);
  std::vector<std::string> files;
  // The walk happens after the archive is opened; passing `to` as the skip path keeps the archive
  // out of its own entries.
  Status result = Walk(from, from, fs::path(to), files);
  // Stops at the first failure, keeping that error as the result.
  for (std::size_t i = 0; result && i < files.size(); ++i) {
    zip_source_t* src = SourceFor(za, fs::path(from) / files[i], files[i]);
    if (src == nullptr) {
      result = Error(std::string("zip: ") + zip_strerror(za));
      break;
    }
    const zip_int64_t idx = zip_file_add(za, files[i].c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // A failed zip_file_add leaves the source with the caller, so it is freed here.
      zip_source_free(src);
      result = Error(std::string("zip: ") + zip_strerror(za));
      break;
    }
    // The return value is not checked.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  }
  if (!result) {
    // Discarding writes nothing, so no partial archive is left.
    zip_discard(za);
    return result;
  }
  // zip_close does the actual reading and writing; on failure the handle is still open, hence the
  // discard.
  if (zip_close(za) != 0) {
    Error e(std::string("zip: ") + zip_strerror(za));
    common::log::Logf("Agent Policy (zipDirectory) - failed to finish writing zip file: {}",
                      e.message());
    zip_discard(za);
    return e;
  }
  return Status::Ok();
}

}  // namespace brantle::scriptexec
