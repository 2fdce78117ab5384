/*
 * Points the process-wide default logger at an in-memory sink for the object's lifetime and clears
 * the logger's prefix, so each line holds only a timestamp and a message. Messages strips both of
 * these, and Contains and Count search the stripped copies.
 */
#include "testing/log_capture.h"

#include <mutex>

#include "common/log/logger.h"

namespace testing_support {

struct LogCapture::Sink final : common::log::Writer {
  common::Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    // Each Write call becomes one entry, so several lines written in one call stay one entry.
    lines.emplace_back(bytes);
    return common::Status::Ok();
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  common::log::Default().SetPrefix("");
  common::log::Default().SetOutput(sink_);
}

LogCapture::~LogCapture() {
  common::log::Default().SetOutput(std::make_shared<common::log::StderrWriter>());
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  std::lock_guard lock(sink_->mu);
  // "YYYY/MM/DD HH:MM:SS.uuuuuu " is 27 bytes; the trailing newline is the logger's.
  for (const auto& line : sink_->lines) {
    // Lines shorter than the 27-byte timestamp are kept whole.
    std::string m = line.size() >= 27 ? line.substr(27) : line;
    if (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(std::move(m));
  }
  return out;
}

bool LogCapture::Contains(std::string_view text) const { return Count(text) > 0; }

int LogCapture::Count(std::string_view text) const {
  int n = 0;
  for (const auto& m : Messages()) {
    if (m.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace testing_support
