/*
 * Derives the broker's install paths from a working-directory function. GetBaseFolderPath drops
 * three elements from the directory, and Below appends fixed names to that base, so every getter
 * calls the function again and fails with its error. A constructor takes the function, as the
 * tests use to fix the directory.
 */
#include "common/layout/broker_paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/layout/path_util.h"

namespace common::layout {

Result<std::string> CurrentWorkingDir() {
  // getcwd fails, giving the error below, when the path needs more than these 4096 bytes.
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    return Error(std::string("getwd: ") + std::strerror(errno));
  }
  return std::string(buf.data());
}

BrokerPaths::BrokerPaths() : workingDir_(CurrentWorkingDir) {}
BrokerPaths::BrokerPaths(WorkingDirFn workingDir) : workingDir_(std::move(workingDir)) {}

Result<std::string> BrokerPaths::GetBaseFolderPath() const {
  auto wd = workingDir_();
  if (!wd) return wd.error();
  // For "/opt/x/components/brantle/r1" this drops r1, brantle and components, giving "/opt/x".
  return DropLastElements(*wd, 3);
}

Result<std::string> BrokerPaths::Below(std::initializer_list<std::string_view> rest) const {
  auto base = GetBaseFolderPath();
  if (!base) return base.error();
  std::string p = *base;
  // Joins one element at a time, so "components", "brantle", "common" under /opt/x give
  // /opt/x/components/brantle/common.
  for (auto e : rest) p = JoinPath({p, e});
  return p;
}

Result<std::string> BrokerPaths::GetBootstrapCommonFolderPath() const {
  return Below({"components", "bootstrap", "common"});
}
Result<std::string> BrokerPaths::GetBootstrapCfgPath() const {
  return Below({"components", "bootstrap", "common", "bootstrap.cfg"});
}
Result<std::string> BrokerPaths::GetLastSuccessfulCommunicationPath() const {
  return Below({"components", "bootstrap", "common", "last_successful_heartbeat_info.json"});
}
std::string BrokerPaths::GetCertFilePath() const {
  auto p = Below({"components", "bootstrap", "common", "ssl"});
  // The error is dropped here: an unknown working directory yields empty text.
  return p ? *p : std::string();
}
Result<std::string> BrokerPaths::GetBrantleCommonFolderPath() const {
  return Below({"components", "brantle", "common"});
}
Result<std::string> BrokerPaths::GetBrantleTempFolderPath() const {
  return Below({"components", "brantle", "common", "temp"});
}
Result<std::string> BrokerPaths::GetMetricsFilePath() const {
  return Below({"components", "brantle", "common", "brantle_metrics.log"});
}
Result<std::string> BrokerPaths::GetBrantleConfigFilePath() const {
  return Below({"components", "brantle", "common", "brantle_config.json"});
}
Result<std::string> BrokerPaths::GetBeaconConfigPath() const {
  return Below({"components", "brantle", "common", "beacon_info.json"});
}

}  // namespace common::layout
