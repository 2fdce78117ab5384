/*
 * Builds log lines with a local-time stamp and hands each to every sink; FdWriter pushes raw bytes
 * to a descriptor, resuming after partial writes.
 */
#include "skelmer/base/logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace skelmer {

LineLogger::LineLogger(std::vector<std::shared_ptr<common::log::Writer>> outs, NowFn now)
    : outs_(std::move(outs)), now_(std::move(now)) {}

std::string FormatLocalTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Worked through the C library's broken-down time: the year is counted from 1900 and the month
  // from 0, hence the additions.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void LineLogger::Print(std::string_view message) {
  // The lock keeps lines from the signal task and the main thread whole, in one order across all
  // sinks.
  std::lock_guard lock(mu_);
  const auto now = now_ ? now_() : std::chrono::system_clock::now();
  std::string line(kLogPrefix);
  line.append(FormatLocalTimestamp(now));
  line.push_back(' ');
  line.append(message);
  // The prefix means the line is never empty, so back() is valid.
  if (line.back() != '\n') line.push_back('\n');
  // A sink that fails (standard output closed) must not keep the line from the other.
  for (const auto& out : outs_) (void)out->Write(line);
}

common::Status FdWriter::Write(std::string_view bytes) {
  // A short write resumes at the remainder; an interrupted one is retried.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Error("log write failed");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return common::Status::Ok();
}

}  // namespace skelmer
