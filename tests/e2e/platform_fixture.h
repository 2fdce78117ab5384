#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/disposable_host.h"
#include "tests/e2e/sim_admin.h"

namespace e2e {

// A disposable host with credentials, bootstrap files, the simulator on 127.0.0.1:443 serving
// the us1 and eu1 region hosts, and the simulator's CA as the host's trusted roots.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the simulator; call from a test's SetUp override if a flag must change first.
  void StartSimulator(int maxPollWaitSeconds = 60);
  std::unique_ptr<testing_support::ChildProcess> StartBrantle();
  // beacon_info.json of the broker, written before start.
  void WriteBeaconSettings(const std::string& json) const;

  std::string Log() const;
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds limit = kAfterStartDelay) const;

  SimAdmin& admin() { return *admin_; }

  std::unique_ptr<testing_support::DisposableHost> host_;
  std::unique_ptr<testing_support::ChildProcess> sim_;
  std::unique_ptr<SimAdmin> admin_;
  std::filesystem::path common_;
};

}  // namespace e2e
