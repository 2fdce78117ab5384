#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brantle::runner {

// A sink for bytes: all of them are taken, or an error says why not.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual common::Status Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor it owns; closes it on Close or destruction.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  common::Status Write(std::string_view bytes) override;
  common::Status Close();

 private:
  int fd_;
};

// Creates or truncates `path`, owner-only, for writing.
common::Result<std::unique_ptr<FdWriter>> CreateFile(const std::string& path);

}  // namespace brantle::runner
