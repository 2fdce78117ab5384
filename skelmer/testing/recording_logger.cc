/*
 * Keeps each logged message in order behind one mutex so tests can search them by substring;
 * Messages returns a copy of the lines.
 */
#include "skelmer/testing/recording_logger.h"

namespace skelmer::testing {

void RecordingLogger::Print(std::string_view message) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(message);
}

std::vector<std::string> RecordingLogger::Messages() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int RecordingLogger::Count(std::string_view text) const {
  std::lock_guard lock(mu_);
  int n = 0;
  // A line counts once however often the text occurs in it.
  for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

int RecordingLogger::IndexOf(std::string_view text, int from) const {
  std::lock_guard lock(mu_);
  // The scan starts at `from` and returns the first matching index.
  for (int i = from; i < static_cast<int>(lines_.size()); ++i) {
    if (lines_[static_cast<std::size_t>(i)].find(text) != std::string::npos) return i;
  }
  return -1;
}

}  // namespace skelmer::testing
