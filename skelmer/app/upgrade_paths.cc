#include "skelmer/app/upgrade_paths.h"

#include <filesystem>

namespace skelmer {

UpgradePaths PathsFromWorkingDir(const std::string& workingDir) {
  const std::filesystem::path w = std::filesystem::path(workingDir).lexically_normal();
  // A trailing slash leaves an empty last element that parent_path would count as a level.
  const std::filesystem::path dir = w.has_filename() ? w : w.parent_path();
  const auto parent = dir.parent_path();
  UpgradePaths p;
  p.sourceBinary = (dir / "bootstrap").string();
  p.targetBinary = (parent.parent_path().parent_path() / kServiceName).string();
  p.logFile = (parent / "common" / "upgrade.log").string();
  return p;
}

}  // namespace skelmer
