#pragma once

#include <string>

#include "common/clock.h"
#include "skelmer/base/logger.h"
#include "skelmer/files/file_utils.h"
#include "skelmer/hunter/process_hunter.h"
#include "skelmer/upgrade/service_upgrader.h"

namespace skelmer {

// The tool's upgrade: after the stop it kills what lingers of the old service, backs the
// installed binary up and puts the new one in its place; after the start it checks that the
// service comes up and stays up. Each step registers how to undo it.
class BootstrapUpgrade final : public ServiceUpgrader {
 public:
  struct Paths {
    std::string sourceBootstrap;  // the new binary
    std::string targetBootstrap;  // the installed service binary
  };

  BootstrapUpgrade(ServiceController& controller, Logger& logger, ProcessHunter& hunter,
                   OsFuncs& os, common::Clock& clock, Paths paths);

  void Cleanup() override { controller_.Cleanup(); }
  common::Status LingerCheck(int startupAttempts, int lingerChecks) override {
    return controller_.LingerCheck(startupAttempts, lingerChecks);
  }
  common::Status ServiceControlCommand(ServiceState state) override {
    return controller_.ServiceControlCommand(state);
  }
  common::Result<ServiceState> ServiceStatus() override { return controller_.ServiceStatus(); }

  common::Status PostStartFunc(RollbackStack& stack) override;
  common::Status PostStopFunc(RollbackStack& stack) override;
  common::Status PreStartFunc(RollbackStack& stack) override;
  common::Status PreStopFunc(RollbackStack& stack) override;

  // Sends the command for `wanted` and polls once a second, attempts - 1 times, for that state.
  common::Status checkService(ServiceState wanted, int attempts);

  std::string backupPath() const { return paths_.targetBootstrap + ".bak"; }

 private:
  // Puts a copy of `from` under `to` in one step (ReplaceFile), with `from`'s mode.
  common::Status copyKeepingMode(const std::string& from, const std::string& to);

  ServiceController& controller_;
  Logger& logger_;
  ProcessHunter& hunter_;
  OsFuncs& os_;
  common::Clock& clock_;
  Paths paths_;
};

}  // namespace skelmer
