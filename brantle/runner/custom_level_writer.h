#pragma once

#include <zlib.h>

#include <memory>
#include <optional>
#include <string>

#include "brantle/runner/byte_writer.h"

namespace brantle::runner {

// A zlib (RFC 1950) stream at a chosen level onto another writer. Output leaves in large chunks,
// so the writer below sees few writes. Not thread-safe; one stream per writer.
class CustomLevelWriter final : public ByteWriter {
 public:
  ~CustomLevelWriter() override;
  CustomLevelWriter(const CustomLevelWriter&) = delete;
  CustomLevelWriter& operator=(const CustomLevelWriter&) = delete;

  // After the first failure every write fails with the same error.
  common::Status Write(std::string_view bytes) override;
  // Ends the stream: the final block and the checksum go to the writer below.
  common::Status Close();
  bool IsFileEmpty() const { return !isFileWrittenTo_; }

 private:
  friend common::Result<std::unique_ptr<CustomLevelWriter>> NewCustomLevelWriter(ByteWriter&, int);
  explicit CustomLevelWriter(ByteWriter& out) : out_(out) {}
  common::Status pump(int flush);

  ByteWriter& out_;
  z_stream z_{};
  bool open_ = false;
  bool isFileWrittenTo_ = false;
  std::optional<common::Error> failed_;
  std::string buffer_;
};

// `level` as zlib's: -1 (default) to 9; the script runner uses 1, the fastest.
common::Result<std::unique_ptr<CustomLevelWriter>> NewCustomLevelWriter(ByteWriter& writer,
                                                                        int level);

}  // namespace brantle::runner
