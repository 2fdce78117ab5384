#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/log/writer.h"

namespace common::log {

// A log file that rotates by size. When a write would take the file past its maximum size, the file
// is renamed to "<name>-<UTC time 2006-01-02T15-04-05.000><ext>" in the same folder and a new one
// is started. Old files are then compressed to ".gz" and pruned by count and by age (the age is
// the time in the name) on a worker thread of the writer's own: Write() only renames, so a
// rotation never holds the writing thread (or the process-wide logger's lock) while a backup is
// compressed. Thread-safe.
class RotatingFileWriter final : public Writer {
 public:
  using NowFn = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    std::filesystem::path filename;
    int max_size_mb = 10;    // one megabyte is 1024 * 1024 bytes
    int max_backups = 5;     // 0 keeps all
    int max_age_days = 365;  // 0 keeps all
    bool compress = true;
  };

  // The file is opened (and its folder created) on the first write. `now` names rotated files and
  // decides their age; by default the system clock.
  explicit RotatingFileWriter(Options options, NowFn now = nullptr);
  ~RotatingFileWriter() override;

  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends `bytes`, rotating first when needed. A single write above the maximum size fails.
  Status Write(std::string_view bytes) override;
  // Closes the file; a later Write opens it again.
  Status Close();
  // Waits until the compressing and pruning asked for so far is done (tests, orderly stops). The
  // destructor does the same.
  void WaitForBackgroundWork();

 private:
  Status openExistingOrNew(std::uint64_t write_len);
  Status openNew();
  Status rotate();
  void closeFile();
  // Asks the worker to compress and prune, with ages counted from now. Called with mu_ held.
  void requestMill();
  void millLoop(std::stop_token stop);
  // Compresses and prunes rotated files. Best effort: a failure here must not cost a log line.
  void mill(std::chrono::system_clock::time_point now);
  std::filesystem::path backupName() const;

  std::mutex mu_;
  const Options options_;
  const std::uint64_t max_size_;
  const NowFn now_;
  int fd_ = -1;
  std::uint64_t size_ = 0;

  std::mutex millMu_;
  std::condition_variable_any millWanted_;
  std::condition_variable millDone_;
  std::optional<std::chrono::system_clock::time_point> millRequest_;  // guarded by millMu_
  bool milling_ = false;                                              // guarded by millMu_
  std::jthread miller_;  // last member: stopped and joined first
};

}  // namespace common::log
