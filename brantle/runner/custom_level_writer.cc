#include "brantle/runner/custom_level_writer.h"

#include <fmt/format.h>

namespace brantle::runner {

using common::Error;
using common::Status;

namespace {
constexpr std::size_t kChunk = 256 * 1024;
}

common::Result<std::unique_ptr<CustomLevelWriter>> NewCustomLevelWriter(ByteWriter& writer,
                                                                        int level) {
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) {
    return Error(fmt::format("zlib: invalid compression level: {}", level));
  }
  std::unique_ptr<CustomLevelWriter> w(new CustomLevelWriter(writer));
  if (deflateInit(&w->z_, level) != Z_OK) return Error("zlib: could not start the compressor");
  w->open_ = true;
  w->buffer_.resize(kChunk);
  return w;
}

CustomLevelWriter::~CustomLevelWriter() {
  if (open_) deflateEnd(&z_);
}

Status CustomLevelWriter::pump(int flush) {
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
    z_.avail_out = static_cast<uInt>(buffer_.size());
    const int rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) return Error("zlib: compressor failed");
    const std::size_t produced = buffer_.size() - z_.avail_out;
    if (produced > 0) {
      if (auto st = out_.Write(std::string_view(buffer_.data(), produced)); !st) return st;
    }
    // More output pending only when the buffer was filled.
    if (z_.avail_out != 0 && (flush != Z_FINISH || rc == Z_STREAM_END)) return Status::Ok();
  }
}

Status CustomLevelWriter::Write(std::string_view bytes) {
  if (failed_) return *failed_;
  if (!open_) return Error("zlib: write after close");
  while (!bytes.empty()) {
    // avail_in is 32-bit.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_.avail_in = static_cast<uInt>(n);
    if (auto st = pump(Z_NO_FLUSH); !st) {
      failed_ = st.error();
      return st;
    }
    bytes.remove_prefix(n);
    isFileWrittenTo_ = true;
  }
  return Status::Ok();
}

Status CustomLevelWriter::Close() {
  if (!open_) return Error("zlib: already closed");
  Status st = failed_ ? Status(*failed_) : pump(Z_FINISH);
  deflateEnd(&z_);
  open_ = false;
  return st;
}

}  // namespace brantle::runner
