#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace brantle::beacon {

// The beacon settings ("beacon_info.json"); JSON keys equal the field names.
struct BeaconConfig {
  bool PermanentLongBeacons = false;
  bool PerformLongBeaconsAfterAnyCommand = true;
  int64_t DurationToPerformLongBeaconsAfterAnyCommandSeconds = 600;
  int64_t IntervalBetweenShortBeaconsSeconds = 90;
  bool DebugEnabled = false;
  // The configuration check's interval, not the command beacon's.
  int64_t CCSBeaconIntervalMinutes = 3;
  int64_t BeaconJitterSeconds = 30;
  bool operator==(const BeaconConfig&) const = default;
};

inline constexpr int64_t kMaxCCSBeaconIntervalMinutes = 1440;
inline constexpr int64_t kMinCCSBeaconIntervalMinutes = 0;
inline constexpr int64_t kMinIntervalBetweenShortBeaconsSeconds = 0;
inline constexpr int64_t kMaxBeaconJitterSeconds = 60;
inline constexpr int64_t kMinBeaconJitterSeconds = 0;

// Defaults overlaid with `bytes` (names matched without regard to case, unknown keys ignored),
// then held within bounds, each correction logged. Text that is not a JSON object of the right
// member types is an error.
common::Result<BeaconConfig> NewBeaconConfigWithConstraints(std::string_view bytes);

// One compact JSON object, keys in field order, without a trailing newline.
std::string BeaconConfigToJson(const BeaconConfig& config);

// The file system as the beacon settings file needs it; a seam for tests. Thread-safe.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual common::Result<std::string> ReadFile(const std::string& path) = 0;
  // Creates or truncates the file and writes `data`.
  virtual common::Status WriteFile(const std::string& path, std::string_view data) = 0;
};

class OsFileSystem final : public FileSystem {
 public:
  common::Result<std::string> ReadFile(const std::string& path) override;
  common::Status WriteFile(const std::string& path, std::string_view data) override;
};

// The beacon settings file. Read again whenever asked, so edits take effect without a restart.
class BeaconConfigFile final {
 public:
  BeaconConfigFile(FileSystem& Fs, std::string BeaconFilePath)
      : Fs_(Fs), BeaconFilePath_(std::move(BeaconFilePath)) {}

  // Never fails: a missing, unreadable or invalid file gives the defaults, which are written over
  // it.
  BeaconConfig Fetch() const;
  common::Result<BeaconConfig> fetch() const;
  void save(const BeaconConfig& config) const;

  const std::string& path() const { return BeaconFilePath_; }

 private:
  FileSystem& Fs_;
  std::string BeaconFilePath_;
};

}  // namespace brantle::beacon
