// ./dev demo: the agent's main job on a throw-away host, narrated on the console.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "testing/child_process.h"
#include "testing/disposable_host.h"

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::DisposableHost;
using testing_support::ReadFileOrEmpty;
using testing_support::WaitUntil;

namespace {

constexpr const char* kClientId = "0123456789abcdef0123456789abcdef";

void Say(const std::string& text) { std::cout << "\n== " << text << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: demo BUILD_DIR\n";
    return 2;
  }
  const fs::path build = fs::absolute(argv[1]);
  auto host = DisposableHost::Create();
  if (!host) {
    std::cerr << "cannot make a disposable host (run as root): " << host.error().message() << "\n";
    return 1;
  }
  DisposableHost& h = **host;
  Say("Disposable host ready; install folder " + h.base().string());
  h.WriteBootstrapCfg(kClientId);
  h.WriteHeartbeat("us1");
  h.WriteCredentials();

  Say("Starting brantle from " + h.releaseFolder("brantle").string());
  ChildProcess brantle({.argv = {(build / "brantle/brantle").string()},
                        .cwd = h.releaseFolder("brantle"),
                        .env = {},
                        .outputDir = h.scratch()});
  const fs::path log = h.componentCommon("brantle") / "brantle.log";
  WaitUntil([&] {
    return ReadFileOrEmpty(log).find("Listening to Composite Queues") != std::string::npos;
  });
  std::cout << "lock file /var/run/com.orvane.pelorin.pid holds "
            << ReadFileOrEmpty("/var/run/com.orvane.pelorin.pid") << " (brantle's pid is "
            << brantle.pid() << ")\n";

  Say("Stopping brantle with SIGTERM (it first sits out its random start delay)");
  brantle.Signal(SIGTERM);
  auto status = brantle.Wait(std::chrono::seconds(60));
  std::cout << "brantle exited with status " << (status ? std::to_string(*status) : "none") << "\n";

  Say("brantle.log");
  std::cout << ReadFileOrEmpty(log);
  return status == 0 ? 0 : 1;
}
