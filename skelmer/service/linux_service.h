#pragma once

#include <memory>
#include <string>

#include "common/clock.h"
#include "skelmer/base/command_runner.h"
#include "skelmer/base/logger.h"
#include "skelmer/service/init_detection.h"
#include "skelmer/service/lock_file.h"
#include "skelmer/service/service_controller.h"

namespace skelmer {

// Everything a controller needs besides the init system it was built for.
struct ControllerDeps {
  Logger* logger = nullptr;
  CommandRunner* runner = nullptr;
  common::Clock* clock = nullptr;
  Signaller* signaller = nullptr;
};

// Controls one service through the init system found for it: status through the kind's status
// command, start and stop through systemctl or the service command, and the lock-file checks.
class LinuxServiceController final : public ServiceController {
 public:
  LinuxServiceController(ControllerDeps deps, InitSystem init, std::string serviceName,
                         LockFileCheck lockFile);

  void Cleanup() override {}
  common::Status LingerCheck(int startupAttempts, int lingerChecks) override;
  common::Status ServiceControlCommand(ServiceState state) override;
  common::Result<ServiceState> ServiceStatus() override;

  ServiceKind kind() const { return init_.kind; }

 private:
  ControllerDeps deps_;
  InitSystem init_;
  std::string serviceName_;
  LockFileCheck lockFile_;
};

// Detects the init system under `root` and builds the controller for `serviceName` and its lock
// file. Never fails: an undetected init system gives the generic kind.
std::unique_ptr<LinuxServiceController> NewController(ControllerDeps deps, const std::string& root,
                                                      LockFileCheck lockFile,
                                                      const std::string& serviceName);

}  // namespace skelmer
