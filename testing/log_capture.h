#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// Captures what the process-wide logger writes while it lives; puts standard error back after.
// Tests that use it must not run in parallel within one process (GoogleTest does not).
class LogCapture final {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages, without the timestamp and the logger's prefix.
  std::vector<std::string> Messages() const;
  // True when some message contains `text`.
  bool Contains(std::string_view text) const;
  // How many messages contain `text`.
  int Count(std::string_view text) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace testing_support
