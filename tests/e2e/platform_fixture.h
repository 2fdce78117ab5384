#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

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

// The largest resident size process `pid` has had, in kB, from /proc (-1 when unreadable).
long PeakRssKb(pid_t pid);

// How many times `what` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& what);

// Whether something accepts TCP connections on 127.0.0.1:port (a proxy or server has started).
bool Accepts(int port);

// Starts the platform simulator in `host` (state in <scratch>/sim, the host's credentials, TLS on
// 127.0.0.1:443) with `args` added, waits until it names its ports, and makes its CA the host's
// trusted one. A failure is a fatal test failure; `sim` holds the process once it was started.
void StartPlatformSimulator(testing_support::DisposableHost& host,
                            const std::vector<std::string>& args,
                            std::unique_ptr<testing_support::ChildProcess>& sim,
                            std::unique_ptr<SimAdmin>& admin);

// A disposable host with credentials, bootstrap files (bootstrap.cfg, the us1 heartbeat) and the
// us1 and eu1 region hosts on 127.0.0.1. Tests that talk to the platform start the simulator
// there (it becomes the host's trusted CA); tests of the programs' own lives start only brantle
// and hollis.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the simulator; call from a test's SetUp override if a flag must change first.
  void StartSimulator(int maxPollWaitSeconds = 60);
  // Starts the simulator serving the hosts and settings in `args` ("--host", name, ...).
  void StartSimulatorWith(const std::vector<std::string>& args);
  // brantle from its release folder; `env` is added to the test's environment (and to the
  // ingress domain the simulator serves).
  std::unique_ptr<testing_support::ChildProcess> StartBrantle(
      std::map<std::string, std::string> env = {});
  // hollis from a copy in its release folder (it finds its base folder from its own path);
  // returns once it logs that it has started.
  std::unique_ptr<testing_support::ChildProcess> StartHollis();
  // beacon_info.json of the broker, written before start.
  void WriteBeaconSettings(const std::string& json) const;

  // brantle.log and hollis.log.
  std::string Log() const;
  std::string HollisLog() const;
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
