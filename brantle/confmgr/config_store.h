#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace brantle::confmgr {

// The label every configuration-management log line starts with.
inline constexpr char kSubsystem[] = "Configuration Management";

// One managed component's configuration. Absent contents: the component is installed (its folder
// exists) but has no configuration file yet.
struct ComponentConfigInfo {
  std::optional<std::string> Contents;
  std::string ComponentName;
};

// Component name -> its configuration, kept across checks by the beacon loop.
using ConfigCache = std::map<std::string, ComponentConfigInfo>;

// Where managed configurations come from and go to. Beacon loop thread only.
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  // Every configuration known, read from disk the first time a component is seen.
  virtual std::map<std::string, ComponentConfigInfo> GetComponentConfigs() = 0;
  virtual std::vector<std::string> ManagedComponents() = 0;
  virtual common::Status WriteConfig(const std::string& componentName,
                                     const std::string& config) = 0;
};

// The component table used when "confmgr.json" is missing or unusable: component name to the
// configuration file's path below the install base folder.
const std::map<std::string, std::string>& DefaultComponentTable();

// Components whose configuration is kept in memory and handed to hollis only, never written.
bool IsMemOnlyComponent(const std::string& componentName);

}  // namespace brantle::confmgr
