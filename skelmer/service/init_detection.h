#pragma once

#include <string>

#include "skelmer/base/logger.h"
#include "skelmer/service/status_text.h"

namespace skelmer {

// The init system found to manage a service, and the exact command paths its probe found (the
// commands run those paths, never a PATH lookup).
struct InitSystem {
  ServiceKind kind = ServiceKind::kGeneric;
  std::string controlTool;  // systemctl for systemd, otherwise the service command
  std::string statusTool;   // the init script itself for chkconfig, otherwise controlTool
};

// Probes, in order, systemd, upstart, sysv, lsb and chkconfig by their files under `root` ("" for
// the real root) and logs each failed probe. Never fails: with no probe matching, the generic
// kind with the first service command present.
InitSystem DetectInitSystem(Logger& logger, const std::string& root, const std::string& service);

}  // namespace skelmer
