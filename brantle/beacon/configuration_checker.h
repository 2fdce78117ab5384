#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace brantle::beacon {

// When configuration checks run: every `intervalMinutes`, and a check that comes due more than
// `expireTimeDuration` late is skipped.
struct CheckSchedule {
  int64_t intervalMinutes = 0;
  std::chrono::seconds expireTimeDuration{0};
  bool operator==(const CheckSchedule&) const = default;
};

// Component name -> its configuration file's content (nullopt: installed, no file yet).
using ComponentConfigs = std::map<std::string, std::optional<std::string>>;

// The configuration-management check that rides on the beacon loop. Called on the beacon thread
// only, once per pass of the loop, before the work beacon.
class ConfigurationChecker {
 public:
  // Called after every check that ran with every managed component's configuration; returns the
  // schedule to go on with.
  using OnComplete = std::function<CheckSchedule(const ComponentConfigs&)>;

  virtual ~ConfigurationChecker() = default;
  // Runs a check when one is due at `now` under `schedule`; otherwise returns at once.
  virtual void RunCheckIfDue(std::chrono::system_clock::time_point now,
                             const CheckSchedule& schedule, const OnComplete& onComplete) = 0;
};

// Until configuration management is wired in: never checks.
class NoConfigurationCheck final : public ConfigurationChecker {
 public:
  void RunCheckIfDue(std::chrono::system_clock::time_point, const CheckSchedule&,
                     const OnComplete&) override {}
};

}  // namespace brantle::beacon
