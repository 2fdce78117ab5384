#pragma once

#include <string>

namespace skelmer {

inline constexpr const char* kServiceName = "tq_agent";
inline constexpr const char* kLockFile = "/var/run/com.orvane.tq_agent.pid";

// Where everything lies, derived from the folder the tool starts in (a release folder of the
// bootstrap component: BASE/components/bootstrap/RELEASE).
struct UpgradePaths {
  std::string sourceBinary;  // W/bootstrap
  std::string targetBinary;  // BASE/tq_agent
  std::string logFile;       // BASE/components/bootstrap/common/upgrade.log
};

UpgradePaths PathsFromWorkingDir(const std::string& workingDir);

}  // namespace skelmer
