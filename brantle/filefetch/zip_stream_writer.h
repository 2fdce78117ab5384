#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brantle/filefetch/winzip_aes.h"
#include "common/error.h"

namespace brantle::filefetch {

// Writes a zip archive front to back, never going back: each entry is a local header without
// sizes, its Deflate data (level 6; WinZip AES-256 AE-2 encrypted when a password is given, the
// CRC stored all the same, as libzip does) and a data descriptor; the central directory follows the
// last entry. So the bytes can be signed or sent as they are made. Entries and end records take the
// zip64 form when their sizes or offsets need it. A name that is valid UTF-8 and not plain ASCII
// carries the UTF-8 mark; other names are stored as their bytes, unmarked. What the writer keeps
// per entry is its central directory record (about 60 bytes plus the name).
class ZipStreamWriter final {
 public:
  // Takes the archive's bytes in order, in runs of up to about 256 KiB.
  using Sink = std::function<common::Status(std::string_view bytes)>;
  struct Options {
    std::string password;     // empty: entries are not encrypted
    bool forceZip64 = false;  // every entry and the end records in zip64 form
  };
  ZipStreamWriter(Sink sink, Options options);
  ~ZipStreamWriter();
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

  // Starts an entry named `name` whose data will be at most `maxSize` bytes.
  common::Status BeginEntry(std::string_view name, uint64_t maxSize);
  common::Status Write(const char* data, std::size_t size);
  common::Status EndEntry();
  // Writes the central directory and the end records. Nothing may follow.
  common::Status Finish();

 private:
  struct Entry {
    std::string name;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t compressedSize = 0;
    uint32_t crc = 0;
    uint16_t flags = 0;
    uint16_t time = 0;
    uint16_t date = 0;
    bool zip64 = false;
  };

  common::Status deflateInto(int flush);
  common::Status put(std::string_view bytes);
  common::Status flush();
  void addCentralRecord();
  std::string aesExtra() const;
  uint16_t versionNeeded(bool zip64) const;

  Sink sink_;
  Options options_;
  z_stream zs_{};
  bool zsReady_ = false;
  std::vector<unsigned char> out_;  // bytes made and not yet given to the sink
  std::size_t outUsed_ = 0;
  uint64_t written_ = 0;  // archive bytes made so far
  Entry entry_;
  bool inEntry_ = false;
  std::unique_ptr<WinZipAesEncryptor> aes_;
  std::string central_;  // the central directory, built as entries end
  uint64_t entries_ = 0;
};

}  // namespace brantle::filefetch
