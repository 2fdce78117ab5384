#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/error.h"
#include "skelmer/base/signaller.h"

namespace skelmer {

// Reads the service's PID lock file and checks that it names a live process of the service.
struct LockFileCheck {
  std::string lockFile;   // e.g. "/var/run/com.orvane.tq_agent.pid"
  std::string imageName;  // the service's processes' image name, e.g. "tq_agent"
  std::string procRoot = "/proc";
  Signaller* signaller = nullptr;

  // The PID in the lock file, when it is positive, alive, not ended and has the service's image
  // name; with `previous`, also the same PID as before.
  common::Result<pid_t> Check(std::optional<pid_t> previous) const;
};

}  // namespace skelmer
