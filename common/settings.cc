/*
 * Resolves installation settings from environment variables and falls back to build-time defaults,
 * rereading the environment on every call.
 */
#include "common/settings.h"

#include <charconv>
#include <cstdlib>

#include "common/build_settings.h"

namespace common {
namespace {

// An unset variable and an empty one both give the fallback.
std::string FromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string IngressDomain() {
  return FromEnv("ORVANE_INGRESS_DOMAIN", AGENT_DEFAULT_INGRESS_DOMAIN);
}

std::string ArchivePassword() {
  return FromEnv(kArchivePasswordVariable, AGENT_DEFAULT_ARCHIVE_PASSWORD);
}

// The whole text must be a decimal number: "12k", "-1", " 5" or anything above the largest
// uint64_t fails from_chars's checks and falls back to the build default, which is parsed with
// strtoull.
uint64_t FetchByteLimit() {
  const std::string text = FromEnv("ORVANE_FETCH_BYTE_LIMIT", AGENT_DEFAULT_FETCH_BYTE_LIMIT);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size()) return value;
  return std::strtoull(AGENT_DEFAULT_FETCH_BYTE_LIMIT, nullptr, 10);
}

}  // namespace common
