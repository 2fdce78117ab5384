#pragma once

#include <string_view>

#include "common/error.h"

namespace common::log {

// A sink for whole log lines. Implementations need not lock: the Logger serialises writes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view bytes) = 0;
};

// Writes to standard error.
class StderrWriter final : public Writer {
 public:
  Status Write(std::string_view bytes) override;
};

}  // namespace common::log
