#pragma once

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/log/writer.h"

namespace common::log {

// Formats lines as "<prefix>YYYY/MM/DD HH:MM:SS.uuuuuu <message>\n" in UTC and hands each line to
// one Writer. Thread-safe.
class Logger final {
 public:
  using NowFn = std::function<std::chrono::system_clock::time_point()>;

  Logger(std::string prefix, std::shared_ptr<Writer> out, NowFn now = nullptr);

  void Print(std::string_view message);
  void SetPrefix(std::string prefix);
  void SetOutput(std::shared_ptr<Writer> out);
  void SetNow(NowFn now);

 private:
  std::mutex mu_;
  std::string prefix_;
  std::shared_ptr<Writer> out_;
  NowFn now_;
  std::time_t cachedSecond_ = 0;  // the second cachedSecondText_ shows
  std::string cachedSecondText_;
};

// "YYYY/MM/DD HH:MM:SS.uuuuuu" in UTC.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

// The process-wide logger: until a program configures it, no prefix and standard error.
Logger& Default();

inline void Log(std::string_view message) { Default().Print(message); }

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Default().Print(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace common::log
