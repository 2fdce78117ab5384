#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "brantle/confmgr/config_store.h"
#include "brantle/platformclient/ingress_sdk.h"

namespace brantle::confmgr {

// The periodic configuration check: sends the platform the hash of every managed configuration,
// writes what the platform answers, then hands every configuration on. Beacon loop thread only.
class ConfigBeacon final {
 public:
  using Clock = std::chrono::system_clock;

  std::stop_token Context;  // the broker's root context, passed to the platform client
  std::string ClientID;
  platformclient::IngressSDK* IngressSDK = nullptr;
  std::string ProductName = "pelorin";
  int64_t BeaconIntervalMinutes = 0;
  std::chrono::seconds ExpireTimeDuration{0};
  // Runs after every check with every component's configuration.
  std::function<void(const std::map<std::string, ComponentConfigInfo>&)> OnBeaconComplete;

  // Runs a check when one is due at `currentTime` (wall clock). Not due: before the next check
  // time. Too late: after the next check time plus ExpireTimeDuration, the check is skipped and
  // rescheduled one interval from now. A next check time further ahead than one interval plus
  // ExpireTimeDuration can only come from a clock set back, and counts as due.
  void Send(ConfigStore& localConfigs, Clock::time_point currentTime);

  std::optional<Clock::time_point> nextBeaconTime() const { return nextBeaconTime_; }

 private:
  void scheduleNext(Clock::time_point currentTime);

  std::optional<Clock::time_point> nextBeaconTime_;
  Clock::time_point expireTimestamp_{};
};

// A time as log lines show it: "02 Jan 06 15:04 MST" in the local zone.
std::string Rfc822(std::chrono::system_clock::time_point t);

}  // namespace brantle::confmgr
