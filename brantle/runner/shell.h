#pragma once

#include <functional>
#include <string>
#include <vector>

namespace brantle::runner {

inline constexpr char kDefaultShell[] = "/bin/bash";

// The first "/bin/<name>" of `requiredShell` that exists, else /bin/bash (logged). Names holding
// '/' or NUL are skipped so a name never leaves /bin.
std::string GetShell(const std::vector<std::string>& requiredShell,
                     const std::function<bool(const std::string&)>& exists = nullptr);

}  // namespace brantle::runner
