#include "common/settings.h"

#include <cstdlib>

#include "common/build_settings.h"

namespace common {
namespace {

std::string FromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string IngressDomain() { return FromEnv("ORVANE_INGRESS_DOMAIN", AGENT_DEFAULT_INGRESS_DOMAIN); }

std::string ArchivePassword() {
  return FromEnv("ORVANE_ARCHIVE_PASSWORD", AGENT_DEFAULT_ARCHIVE_PASSWORD);
}

}  // namespace common
