/*
 * Caps each message, prefixes it with a UTC timestamp and hands the whole line to one Writer under
 * the Logger's lock; FormatTimestamp shares the same time-splitting and formatting helpers, and
 * Default gives a process-wide Logger writing to standard error.
 */
#include "common/log/logger.h"

#include <unistd.h>

#include <ctime>

#include "common/log/filter_writer.h"
#include "common/log/line_cap.h"

namespace common::log {
namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string CapLogMessage(std::string_view message) {
  if (message.size() <= kMaxLogMessageBytes) return std::string(message);
  std::string masked = MaskSecrets(message);
  if (masked.size() <= kMaxLogMessageBytes) return masked;
  // Example: kMaxLogMessageBytes-1 ASCII bytes, then a two-byte "é", then "bc" puts a continuation
  // byte at index kMaxLogMessageBytes, so keep becomes one less and the note says 4 bytes cut.
  std::size_t keep = kMaxLogMessageBytes;
  // Back up over at most three continuation bytes so a character is not split.
  for (int i = 0; i < 3 && keep > 0 && IsContinuationByte(masked[keep]); ++i) --keep;
  return fmt::format("{}...[{} bytes cut]", std::string_view(masked).substr(0, keep),
                     masked.size() - keep);
}

Status StderrWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // Short writes are continued from where they stopped and an interrupted call is retried.
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write to standard error failed");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Logger::Logger(std::string prefix, std::shared_ptr<Writer> out, NowFn now)
    : prefix_(std::move(prefix)), out_(std::move(out)), now_(std::move(now)) {}

namespace {

struct SplitTime {
  std::time_t secs;
  long micros;
};

SplitTime Split(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero: one microsecond before the epoch gives secs 0 and micros -1,
  // which the correction turns into secs -1 and micros 999999.
  SplitTime out{static_cast<std::time_t>(micros / 1000000), static_cast<long>(micros % 1000000)};
  if (out.micros < 0) {
    out.micros += 1000000;
    --out.secs;
  }
  return out;
}

// "YYYY/MM/DD HH:MM:SS"
std::string SecondText(std::time_t secs) {
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ".uuuuuu"
void AppendMicros(std::string& out, long micros) {
  char text[7] = {'.'};
  // Digits are filled from the last place backwards, so 7 becomes ".000007".
  for (int i = 6; i > 0; --i, micros /= 10) text[i] = static_cast<char>('0' + micros % 10);
  out.append(text, sizeof(text));
}

}  // namespace

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  const SplitTime split = Split(t);
  std::string out = SecondText(split.secs);
  AppendMicros(out, split.micros);
  return out;
}

void Logger::Print(std::string_view message) {
  std::string capped;
  // The cap is taken before the lock, so a long cut does not hold up other threads.
  if (message.size() > kMaxLogMessageBytes) {
    capped = CapLogMessage(message);
    message = capped;
  }
  std::lock_guard lock(mu_);
  const SplitTime now = Split(now_ ? now_() : std::chrono::system_clock::now());
  // Lines come many a second: the date and time to the second is formatted once a second.
  if (now.secs != cachedSecond_ || cachedSecondText_.empty()) {
    cachedSecond_ = now.secs;
    cachedSecondText_ = SecondText(now.secs);
  }
  std::string line;
  // 27 is 19 date-time characters, 7 for the fraction and one space.
  line.reserve(prefix_.size() + 27 + message.size() + 1);
  line.append(prefix_);
  line.append(cachedSecondText_);
  AppendMicros(line, now.micros);
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  if (out_) (void)out_->Write(line);
}

void Logger::SetPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Logger::SetNow(NowFn now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

Logger& Default() {
  static Logger logger("", std::make_shared<StderrWriter>());
  return logger;
}

}  // namespace common::log
