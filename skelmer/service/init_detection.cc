/*
 * Picks the init system managing a service from which files exist under a root prefix. It tries
 * systemd, upstart, sysv, lsb and chkconfig in that order, takes the first match, and logs each
 * failed probe's text before the next runs. Every path is root joined to an absolute path, so root
 * "/mnt" probes "/mnt/etc/init.d/NAME", and the returned tools carry the prefix too.
 */
#include "skelmer/service/init_detection.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "skelmer/base/errno_text.h"

namespace skelmer {
namespace {

using common::Error;
using common::Result;

// stat follows links, so a dangling link, like any stat failure, counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The first of `candidates` present under root, as the path to run.
std::optional<std::string> FirstPresent(const std::string& root,
                                        const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (Exists(root + c)) return root + c;
  }
  return std::nullopt;
}

// The message of a failed lstat, in the form "lstat PATH: no such file or directory".
std::string LstatError(const std::string& path, int err) {
  return fmt::format("lstat {}: {}", path, ErrnoText(err));
}

// Order sets preference: /usr/sbin/service is taken when both exist.
const std::vector<std::string> kServiceTools = {"/usr/sbin/service", "/sbin/service"};

// A probe that needs all of `required` and one of `optional`; returns the optional file found.
Result<std::string> ProbeFiles(const std::string& root, const std::string& kindName,
                               const std::vector<std::string>& required,
                               const std::vector<std::string>& optional) {
  // Every required file is checked before any optional one is looked for.
  for (const auto& r : required) {
    if (!Exists(root + r)) {
      return Error(fmt::format("not a {} service, missing required deps", kindName));
    }
  }
  auto found = FirstPresent(root, optional);
  if (!found) return Error(fmt::format("not a {} service, missing any optional deps", kindName));
  return *found;
}

Result<std::string> isSystemdService(const std::string& root, const std::string& name) {
  // The unit file itself: a symbolic link counts even when it dangles.
  const std::string unit = root + fmt::format("/etc/systemd/system/{}.service", name);
  struct stat st;
  // Only a unit file directly in /etc/systemd/system counts; the errno text of a failed lstat
  // becomes the logged failure.
  if (::lstat(unit.c_str(), &st) != 0) return Error(LstatError(unit, errno));
  // The systemctl path found serves as both control and status tool.
  auto tool = FirstPresent(root, {"/bin/systemctl", "/sbin/systemctl"});
  if (!tool) return Error("not a systemd service, missing deps");
  return *tool;
}

}  // namespace

InitSystem DetectInitSystem(Logger& logger, const std::string& root, const std::string& name) {
  if (auto r = isSystemdService(root, name); r.ok()) {
    logger.Print("Service installed as systemd service");
    return {ServiceKind::kSystemd, *r, *r};
  } else {
    logger.Printf("Systemd service check failure - {}", r.error().message());
  }
  const std::string initScript = fmt::format("/etc/init.d/{}", name);
  if (auto r = ProbeFiles(root, "upstart",
                          {fmt::format("/etc/init/{}.conf", name), "/sbin/upstart-udev-bridge"},
                          kServiceTools);
      r.ok()) {
    logger.Print("Service installed as upstart service");
    return {ServiceKind::kGeneric, *r, *r};
  } else {
    logger.Printf("Upstart service check failure - {}", r.error().message());
  }
  // Probed before lsb and chkconfig, so a host with the init script and update-rc.d is sysv
  // whatever else it has.
  if (auto r = ProbeFiles(root, "sysv", {initScript, "/usr/sbin/update-rc.d"}, kServiceTools);
      r.ok()) {
    logger.Print("Service installed as sysvinit service");
    return {ServiceKind::kGeneric, *r, *r};
  } else {
    logger.Printf("Sysvinit service check failure - {}", r.error().message());
  }
  if (auto r =
          ProbeFiles(root, "lsb", {"/lib/lsb/init-functions", "/etc/rc.status"}, kServiceTools);
      r.ok()) {
    logger.Print("Service installed as lsb service");
    return {ServiceKind::kLsb, *r, *r};
  } else {
    logger.Printf("Lsb service check failure - {}", r.error().message());
  }
  if (auto r = ProbeFiles(root, "chkconfig", {initScript, "/sbin/chkconfig"}, kServiceTools);
      r.ok()) {
    logger.Print("Service installed as check service");
    // Status runs the root-prefixed init script itself, while control uses the service command
    // found.
    return {ServiceKind::kChkconfig, *r, root + initScript};
  } else {
    logger.Printf("Chkconfig service check failure - {}", r.error().message());
  }
  // With no service command present, the first candidate's path under root is returned even though
  // it does not exist.
  const std::string tool = FirstPresent(root, kServiceTools).value_or(root + kServiceTools[0]);
  return {ServiceKind::kGeneric, tool, tool};
}

}  // namespace skelmer
