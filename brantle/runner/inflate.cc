#include "brantle/runner/inflate.h"

#include <zlib.h>

#include <fstream>
#include <memory>
#include <vector>

namespace brantle::runner {

using common::Error;
using common::Status;

Status InflateFile(const std::string& path, const std::function<Status(std::string_view)>& sink) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": could not read the file");
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Error("zlib: could not start the decompressor");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, &inflateEnd);
  std::vector<char> input(256 * 1024);
  std::vector<char> output(256 * 1024);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    in.read(input.data(), static_cast<std::streamsize>(input.size()));
    const auto got = static_cast<uInt>(in.gcount());
    if (got == 0) return Error("zlib: unexpected end of the stream in " + path);
    z.next_in = reinterpret_cast<Bytef*>(input.data());
    z.avail_in = got;
    while (z.avail_in > 0 && rc != Z_STREAM_END) {
      z.next_out = reinterpret_cast<Bytef*>(output.data());
      z.avail_out = static_cast<uInt>(output.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return Error("zlib: invalid data in " + path);
      }
      const std::size_t produced = output.size() - z.avail_out;
      if (produced > 0) {
        if (auto st = sink(std::string_view(output.data(), produced)); !st) return st;
      }
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
  }
  return Status::Ok();
}

}  // namespace brantle::runner
