#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/error.h"

namespace brantle::scriptcache {

inline constexpr std::chrono::seconds kDefaultTTL{30 * 24 * 3600};
inline constexpr std::chrono::seconds kDefaultCheckExpirationInterval{24 * 3600};
inline constexpr int64_t kDefaultMaxCacheSizeBytes = 100 * 1024 * 1024;

inline constexpr std::string_view kWrongNameError =
    "filename must be the checksum of the data to be cached";
inline constexpr std::string_view kNoSpaceError = "not enough space left in cache";
inline constexpr std::string_view kExpiredError = "cached entry is expired";

// What the script executor uses of the cache. Thread-safe.
class TTLCache {
 public:
  virtual ~TTLCache() = default;
  virtual common::Result<std::string> Get(const std::string& filename) = 0;
  virtual common::Status Put(const std::string& filename, std::string_view data) = 0;
  virtual common::Status Remove(const std::string& cachedFilePath) = 0;
};

// A folder of owner-only files, each living `ttl` from its last write. A byte budget is shared by
// the writers and the sweep, which deletes expired entries every `checkExpirationInterval` on a
// thread of its own, stopped and joined when the cache goes.
class FileTTLCache : public TTLCache {
 public:
  struct Config {
    std::string directory;
    std::chrono::seconds ttl = kDefaultTTL;
    int64_t maxCacheSizeBytes = kDefaultMaxCacheSizeBytes;
    std::chrono::seconds checkExpirationInterval = kDefaultCheckExpirationInterval;
    bool startSweep = true;  // tests drive SweepOnce themselves
  };
  ~FileTTLCache() override;

  common::Result<std::string> Get(const std::string& filename) override;
  // Written through a temp file, fsync and rename, so a crash never leaves a partial entry.
  common::Status Put(const std::string& filename, std::string_view data) override;
  common::Status Remove(const std::string& cachedFilePath) override;

  int64_t FreeSpace() const;
  const std::string& Directory() const { return cfg_.directory; }
  // One pass of the sweep (the thread runs this once per interval).
  void SweepOnce();

 protected:
  FileTTLCache(Config cfg, common::Clock& clock);
  common::Status start();
  static bool IsEntryName(const std::string& name);
  // The name of a temporary file of `Put` ("." + entry name + ".tmp" + process ID).
  static bool IsTempName(const std::string& name);

 private:
  void StartExpirationProcessing(std::stop_token stop);

  const Config cfg_;
  common::Clock& clock_;
  mutable std::mutex mu_;  // guards freeSpace_ together with its test in Put
  int64_t freeSpace_ = 0;
  std::stop_source cacheProcessingQuit_;
  std::thread sweep_;
};

// Entries are named by the SHA-256 of their content; an entry whose content no longer matches its
// name (a damaged disk, a partial copy) is removed on read and reported as missing.
class ChecksumFileTTLCache final : public FileTTLCache {
 public:
  common::Result<std::string> Get(const std::string& filename) override;
  common::Status Put(const std::string& filename, std::string_view data) override;

  // Creates the folder (0700) and counts what it holds; an error when either fails. Starts the
  // sweep. `clock` must outlive the cache.
  static common::Result<std::unique_ptr<ChecksumFileTTLCache>> New(Config cfg,
                                                                   common::Clock& clock);

 private:
  using FileTTLCache::FileTTLCache;
};

// The broker's cache: `<broker common>/script_cache` with the default limits.
common::Result<std::unique_ptr<ChecksumFileTTLCache>> NewFileTTLCache(common::Clock& clock);

}  // namespace brantle::scriptcache
