/*
 * Runs the periodic configuration check: Send decides from the wall clock whether a check is due,
 * sends the platform a name, raw SHA-256 digest and content for each configuration the store
 * lists, writes each configuration the platform answers through the store, then hands the store's
 * configurations to OnBeaconComplete. Every path that runs or skips a check ends in scheduleNext,
 * which sets both times Send compares against. Rfc822 formats the times the log lines show.
 */
#include "brantle/confmgr/config_beacon.h"

#include <openssl/sha.h>

#include <ctime>
#include <vector>

#include "common/log/logger.h"

namespace brantle::confmgr {
namespace {

// Returns the 32 raw digest bytes, not hex text.
std::string Sha256Raw(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

std::string Rfc822(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%d %b %y %H:%M %Z", &local);
  // strftime returns 0 when the text does not fit the 64 bytes, which yields an empty string.
  return std::string(buf, n);
}

void ConfigBeacon::scheduleNext(Clock::time_point currentTime) {
  // With BeaconIntervalMinutes 10 and ExpireTimeDuration 660s, a check at T sets the next check to
  // T+10min and the expiry to T+21min.
  nextBeaconTime_ = currentTime + std::chrono::minutes(BeaconIntervalMinutes);
  expireTimestamp_ = *nextBeaconTime_ + ExpireTimeDuration;
}

void ConfigBeacon::Send(ConfigStore& localConfigs, Clock::time_point currentTime) {
  // With no check scheduled yet, the first call always runs.
  if (nextBeaconTime_) {
    // In that example the horizon is 21 minutes: at next-20min the check is not due, and at
    // next-22min the gap exceeds the horizon, so the check runs.
    auto horizon = std::chrono::minutes(BeaconIntervalMinutes) + ExpireTimeDuration;
    bool clockSetBack = *nextBeaconTime_ - currentTime > horizon;
    if (currentTime < *nextBeaconTime_ && !clockSetBack) return;
    // Only strictly later counts, so exactly at the expiry the check still runs; a skipped check
    // sends nothing and only logs its new time.
    if (currentTime > expireTimestamp_) {
      scheduleNext(currentTime);
      common::log::Logf("{}: Next check for component configuration updates will be after {}.",
                        kSubsystem, Rfc822(*nextBeaconTime_));
      return;
    }
  }
  common::log::Logf("{}: Starting check for updates to component configuration...", kSubsystem);

  std::vector<platformclient::ComponentConfigHash> hashes;
  std::string names;
  for (const auto& [name, info] : localConfigs.GetComponentConfigs()) {
    platformclient::ComponentConfigHash hash;
    hash.ComponentName = name;
    hash.ConfigFileHash =
        info.Contents ? Sha256Raw(*info.Contents) : std::string(SHA256_DIGEST_LENGTH, '\0');
    hash.ConfigFileContent = info.Contents.value_or("");
    hashes.push_back(std::move(hash));
    // Each name gets a leading space, which spaces the names in the log line below.
    names += " " + name;
  }
  common::log::Logf("{}: Checking for updates to the following components:{}...", kSubsystem,
                    names);

  std::vector<platformclient::ComponentConfig> answer;
  // A null IngressSDK or a failed request leaves answer empty; the completion callback and
  // rescheduling still follow.
  if (IngressSDK != nullptr) {
    auto got = IngressSDK->GetComponentConfig(Context, ClientID, hashes, ProductName);
    if (got.ok()) {
      answer = std::move(got.value());
    } else {
      common::log::Logf("{}: Error checking for updates to component configuration: {}.",
                        kSubsystem, got.error().message());
    }
  }
  for (const auto& config : answer) {
    common::log::Logf("{}: Writing new configuration file for component {}.", kSubsystem,
                      config.ComponentName);
    common::Status written = localConfigs.WriteConfig(config.ComponentName, config.Config);
    if (!written.ok()) {
      common::log::Logf("{}: Error writing component configuration: {}.", kSubsystem,
                        written.error().message());
    }
  }
  // Reads the store again so the callback sees it after the writes above.
  if (OnBeaconComplete) OnBeaconComplete(localConfigs.GetComponentConfigs());

  scheduleNext(currentTime);
  common::log::Logf(
      "{}: Update check complete. Next check for component configuration updates will be after "
      "{}.",
      kSubsystem, Rfc822(*nextBeaconTime_));
}

}  // namespace brantle::confmgr
