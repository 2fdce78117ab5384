#pragma once

#include <string>
#include <string_view>

namespace common::cli {

// Decodes the %XX escapes of a URL part (such as a proxy's user information) into `out`.
// False for a broken escape (a '%' not followed by two hex digits), which makes the URL invalid.
bool PercentDecode(std::string_view in, std::string& out);

}  // namespace common::cli
