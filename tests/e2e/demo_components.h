#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/disposable_host.h"
#include "tests/e2e/sim_admin.h"

namespace e2e {

// The demo's components step: two independent components register with hollis ("Ostrel", which
// serves the command type "ostrel-scan", and the memory-only "bastil"), and the simulator is given
// a command for the one and a configuration for the other. Once brantle beacons, both travel
// platform -> brantle -> hollis -> the component's callbacks.
class ComponentsDemo final {
 public:
  // hollis must be up; brantle not yet started.
  ComponentsDemo(const testing_support::DisposableHost& host, const SimAdmin& admin);
  ~ComponentsDemo();

  // Waits for both deliveries (at most 90 s) and narrates them; false when one did not arrive.
  bool Show();

 private:
  void serve(std::string socket);

  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  bool registered_ = false;
  bool queued_ = false;     // the command and the configuration are at the simulator
  bool delivered_ = false;  // both reached their component
};

}  // namespace e2e
