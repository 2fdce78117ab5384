/*
 * Wraps zlib to make and read gzip streams. GzipInChunks drives one deflate stream over the input
 * in pieces, and Gzip and GzipCompress call it. GzipDecompress inflates one or more concatenated
 * members under a cap on output.
 */
#include "common/util/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace common::util {

Result<std::string> GzipInChunks(std::string_view data, std::size_t chunk) {
  // avail_in is a uInt, so a piece must fit in it; a size of zero would never advance pos.
  if (chunk == 0 || chunk > std::numeric_limits<uInt>::max()) {
    return Error("gzip: chunk size out of range");
  }
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper instead of zlib's.
  if (int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
      rc != Z_OK) {
    return Error("gzip: cannot start compression: " + std::string(zError(rc)));
  }
  std::string out;
  char buf[64 * 1024];
  std::size_t pos = 0;
  int flush = Z_NO_FLUSH;
  int rc = Z_OK;
  do {
    std::size_t n = std::min(chunk, data.size() - pos);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    zs.avail_in = static_cast<uInt>(n);
    pos += n;
    // An empty input reaches Z_FINISH on the first pass, so it still yields a complete member.
    flush = pos == data.size() ? Z_FINISH : Z_NO_FLUSH;
    // Drain until zlib has taken the whole piece and has nothing more to write.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof(buf);
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) break;
      out.append(buf, sizeof(buf) - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH && rc != Z_STREAM_ERROR);
  deflateEnd(&zs);
  // Only Z_STREAM_END with no input left means the whole member was written.
  if (rc != Z_STREAM_END || zs.avail_in != 0) {
    return Error("gzip: compression failed: " + std::string(zError(rc)));
  }
  return out;
}

Result<std::string> Gzip(std::string_view data) { return GzipInChunks(data, std::size_t{1} << 30); }

std::string GzipCompress(std::string_view data) {
  auto gz = Gzip(data);
  return gz ? std::move(*gz) : std::string();
}

Result<std::string> GzipDecompress(std::string_view data, std::size_t maxOutput) {
  std::string out;
  z_stream zs{};
  // 16 plus MAX_WBITS expects a gzip wrapper.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error("inflateInit2 failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[64 * 1024];
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof(buf) - zs.avail_out);
    // The cap is checked after each 64 KiB block, so up to one block beyond maxOutput is held
    // before the refusal. An output exactly maxOutput long passes.
    if (out.size() > maxOutput) {
      inflateEnd(&zs);
      return Error("gzip body too large");
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) break;
    }
  }
  inflateEnd(&zs);
  // Input that ends mid-member stops zlib with no progress and no message, so the error reads
  // truncated.
  if (rc != Z_STREAM_END) {
    return Error(std::string("bad gzip body: ") + (zs.msg ? zs.msg : "truncated"));
  }
  return out;
}

}  // namespace common::util
