#pragma once

#include <string>
#include <string_view>

namespace platform_sim {

// Raw digests (binary strings).
std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// Standard Base64 with padding.
std::string Base64(std::string_view bytes);

// Compares without leaking where the first difference is.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace platform_sim
