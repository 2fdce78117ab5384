#include "brantle/runner/shell.h"

#include <unistd.h>

#include "common/log/logger.h"

namespace brantle::runner {

std::string GetShell(const std::vector<std::string>& requiredShell,
                     const std::function<bool(const std::string&)>& exists) {
  const auto onDisk = [&](const std::string& path) {
    if (exists) return exists(path);
    return ::access(path.c_str(), F_OK) == 0;
  };
  for (const auto& name : requiredShell) {
    if (name.empty()) continue;
    // Only a name of a shell in /bin is looked for: a path could point anywhere.
    if (name == "." || name == ".." ||
        name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
      common::log::Logf("Required Shell {} is not a shell name, skipped", name);
      continue;
    }
    const std::string candidate = "/bin/" + name;
    if (onDisk(candidate)) return candidate;
  }
  common::log::Logf("Required Shell not found, using default: {}\n", kDefaultShell);
  return kDefaultShell;
}

}  // namespace brantle::runner
