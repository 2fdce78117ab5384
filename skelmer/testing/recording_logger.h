#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "skelmer/base/logger.h"

namespace skelmer::testing {

// Keeps every message (without prefix or time) for assertions.
class RecordingLogger final : public Logger {
 public:
  void Print(std::string_view message) override;
  std::vector<std::string> Messages() const;
  bool Contains(std::string_view text) const { return Count(text) > 0; }
  int Count(std::string_view text) const;
  // Index of the first message containing `text` at or after `from`, or -1.
  int IndexOf(std::string_view text, int from = 0) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace skelmer::testing
