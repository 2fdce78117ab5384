#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log/writer.h"

namespace skelmer {

// The tool's one logger: every module writes its lines through it. Thread-safe (the signal task
// writes too).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Print(std::string_view message) = 0;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }
};

// Lines "[Bootstrap Upgrade] YYYY/MM/DD HH:MM:SS <message>\n" in local time, each handed to every
// writer (the log file and standard output). A line end is added only when the message has none.
class LineLogger final : public Logger {
 public:
  using NowFn = std::function<std::chrono::system_clock::time_point()>;

  explicit LineLogger(std::vector<std::shared_ptr<common::log::Writer>> outs, NowFn now = nullptr);
  void Print(std::string_view message) override;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<common::log::Writer>> outs_;
  NowFn now_;
};

inline constexpr std::string_view kLogPrefix = "[Bootstrap Upgrade] ";

// "YYYY/MM/DD HH:MM:SS" in the local time zone.
std::string FormatLocalTimestamp(std::chrono::system_clock::time_point t);

// Writes whole lines to a file descriptor it does not own (standard output, the open log file).
class FdWriter final : public common::log::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  common::Status Write(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace skelmer
