/*
 * Version string and component name used in the broker's log prefix and error messages.
 */
#pragma once

namespace brantle {

inline constexpr const char* kVersion = "1.9.1.1";
inline constexpr const char* kComponentName = "brantle";

}  // namespace brantle
