#pragma once

#include <string>

namespace skelmer {

// The system's text for an errno value, starting lower-case as other error texts do
// ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace skelmer
