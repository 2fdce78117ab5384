/*
 * Lists the entries of a zip archive held in memory using libzip. Each entry is opened and read in
 * full, then described by name, sizes, compression and encryption method and SHA-256, with its
 * text included when it is short valid UTF-8. Reading every entry also checks the password: a
 * wrong or missing password makes an encrypted entry's read fail, and the whole listing fails with
 * it.
 */
#include "tools/platform_sim/archive_view.h"

#include <zip.h>

#include <memory>

#include "common/text/utf8.h"
#include "common/util/broker_utils.h"

namespace platform_sim {
namespace {

// Entries of at most 4096 bytes may carry their content; larger ones show only the checksum.
constexpr std::size_t kContentShown = 4096;

std::string encryptionName(zip_uint16_t method) {
  switch (method) {
    case ZIP_EM_NONE:
      return "none";
    case ZIP_EM_AES_128:
      return "aes128";
    case ZIP_EM_AES_192:
      return "aes192";
    case ZIP_EM_AES_256:
      return "aes256";
    case ZIP_EM_TRAD_PKWARE:
      return "pkware";
    default:
      return "other";
  }
}

std::string methodName(zip_int32_t method) {
  if (method == ZIP_CM_DEFLATE) return "deflate";
  if (method == ZIP_CM_STORE) return "store";
  return "other";
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    auto r = common::text::DecodeRune(s);
    // kRuneError with a size of at most 1 marks an undecodable byte; with a longer size the code
    // takes it as a genuinely encoded rune.
    if (r.rune == common::text::kRuneError && r.size <= 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

struct ArchiveCloser {
  // zip_discard closes without writing anything back, which fits the read-only open, and also
  // releases the source the archive took over.
  void operator()(zip_t* za) const { zip_discard(za); }
};

common::Result<std::string> readEntry(zip_t* za, zip_uint64_t index, zip_uint64_t size) {
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (!f) return common::Error(std::string("cannot open entry: ") + zip_strerror(za));
  std::string content;
  // The buffer is sized from the entry's stat size and has to be filled exactly; reading 10 of 20
  // bytes is an error.
  content.resize(static_cast<std::size_t>(size));
  zip_int64_t n = zip_fread(f, content.data(), size);
  // The error text is copied before zip_fclose frees the handle it belongs to.
  std::string failure = n < 0 ? zip_file_strerror(f) : "";
  zip_fclose(f);
  if (n != static_cast<zip_int64_t>(size)) {
    return common::Error("cannot read entry: " + (failure.empty() ? "short read" : failure));
  }
  return content;
}

}  // namespace

common::Result<nlohmann::json> ListArchiveEntries(const std::string& bytes,
                                                  const std::string& password) {
  zip_error_t err;
  zip_error_init(&err);
  // With freep 0 the source neither copies nor frees the bytes, so they must outlive the archive;
  // za is destroyed before this function returns.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) return common::Error("cannot read the upload");
  std::unique_ptr<zip_t, ArchiveCloser> za(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!za) {
    std::string text = zip_error_strerror(&err);
    // After a failed open the source is still ours to free; after a successful one it belongs to
    // the archive.
    zip_source_free(src);
    zip_error_fini(&err);
    return common::Error("not a zip archive: " + text);
  }
  // With an empty password none is set, so encrypted entries fail to read.
  if (!password.empty()) zip_set_default_password(za.get(), password.c_str());
  nlohmann::json out = nlohmann::json::array();
  for (zip_int64_t i = 0; i < zip_get_num_entries(za.get(), 0); ++i) {
    zip_stat_t st;
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return common::Error(std::string("cannot stat entry: ") + zip_strerror(za.get()));
    }
    auto content = readEntry(za.get(), static_cast<zip_uint64_t>(i), st.size);
    // The entry name prefixes the error, so a failure says which entry could not be read.
    if (!content) return common::Error(std::string(st.name) + ": " + content.error().message());
    nlohmann::json entry = {{"name", st.name},
                            {"size", st.size},
                            {"compressedSize", st.comp_size},
                            {"method", methodName(st.comp_method)},
                            {"encryption", encryptionName(st.encryption_method)},
                            {"sha256", common::util::GetSHA256ChecksumHexEncoded(*content)}};
    if (content->size() <= kContentShown && validUtf8(*content)) entry["content"] = *content;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace platform_sim
