/*
 * Refuses to continue when a line of the given cgroup file places the process in the service's own
 * unit, matched as a whole folder of the path.
 */
#include "skelmer/service/cgroup_check.h"

#include <fmt/format.h>

#include <fstream>

namespace skelmer {

common::Status CheckOutsideServiceCgroup(const std::string& cgroupFile,
                                         const std::string& serviceName) {
  // A file that cannot be opened yields no lines, and so Ok.
  std::ifstream in(cgroupFile);
  const std::string unit = serviceName + ".service";
  std::string line;
  int lines = 0;
  // Lines are "ID:CONTROLLERS:PATH"; the path holds the unit as one of its folders.
  while (lines++ < 256 && std::getline(in, line)) {
    // Finds the second colon, so "0::/system.slice/tq_agent.service" gives the path
    // "/system.slice/tq_agent.service". A line with fewer than two colons is skipped.
    const auto colon = line.find(':', line.find(':') + 1);
    if (colon == std::string::npos) continue;
    std::string_view path = std::string_view(line).substr(colon + 1);
    std::size_t start = 0;
    // Folders compare whole, so "tq_agent.service.d" or "x-tq_agent.service" does not match. start
    // may equal the size, so a trailing empty folder is still compared, and end + 1 past the size
    // stops the loop.
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      if (path.substr(start, end - start) == unit) {
        return common::Error(fmt::format(
            "running inside the control group of {} ({}), which a stop of the service would end; "
            "start the upgrade in a scope of its own (systemd-run --scope)",
            unit, path));
      }
      start = end + 1;
    }
  }
  return common::Status::Ok();
}

}  // namespace skelmer
