#pragma once

#include <string>

#include "common/error.h"

namespace skelmer {

// systemd stops every process in a service's control group with the service. A tool started by
// the service itself would die with `systemctl stop` and leave the service down, so it refuses
// to go on while any line of `cgroupFile` (normally "/proc/self/cgroup") places it in the unit
// "<serviceName>.service". A file that cannot be read is no reason to refuse.
common::Status CheckOutsideServiceCgroup(const std::string& cgroupFile,
                                         const std::string& serviceName);

}  // namespace skelmer
