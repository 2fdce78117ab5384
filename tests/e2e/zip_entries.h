#pragma once

#include <zip.h>

#include <functional>
#include <string>

namespace e2e {

// Calls `fn` with the archive and each entry's index, in order, for a zip archive held in
// `bytes`. False when the bytes are not a zip archive.
inline bool ForEachZipEntry(const std::string& bytes,
                            const std::function<void(zip_t*, zip_uint64_t)>& fn) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  zip_error_fini(&err);
  if (za == nullptr) {
    if (src != nullptr) zip_source_free(src);
    return false;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) fn(za, static_cast<zip_uint64_t>(i));
  zip_close(za);
  return true;
}

}  // namespace e2e
