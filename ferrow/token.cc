#include "ferrow/token.h"

#include <array>
#include <utility>

#include "ferrow/exit_error.h"

namespace ferrow {

constexpr std::string_view kMask = "xxxxx";

std::string RegionLabel(std::string_view region, bool fips) {
  if (fips) return region == "usg1" ? "usg1" : "";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTable = {{
      {"ap", "ap"},
      {"au", "au"},
      {"ca", "ca"},
      {"eu", "eu"},
      {"us", "us"},
      {"us1", "us"},
      {"us2", "us2"},
      {"us3", "us3"},
      {"me1", "me1"},
      {"aps2", "aps2"},
  }};
  for (const auto& [name, label] : kTable) {
    if (name == region) return std::string(label);
  }
  return "";
}

common::Result<Token> ParseToken(std::string_view token, bool fips) {
  const auto colon = token.find(':');
  if (colon == std::string_view::npos || token.find(':', colon + 1) != std::string_view::npos ||
      colon == 0 || colon + 1 == token.size()) {
    return ExitError(7, "Failed to parse token");
  }
  Token t;
  t.region = std::string(token.substr(0, colon));
  t.secret = std::string(token.substr(colon + 1));
  if (t.region.size() < 2 || t.region.size() > 4) {
    return ExitError(8, "Invalid region provided in token");
  }
  t.label = RegionLabel(t.region, fips);
  if (t.label.empty()) return ExitError(8, "Failed to parse region");
  return t;
}

std::string MaskToken(std::string_view token) {
  const auto colon = token.find(':');
  if (colon == std::string_view::npos) return token.empty() ? "" : std::string(kMask);
  return std::string(token.substr(0, colon)) + ":" + std::string(kMask);
}

}  // namespace ferrow
