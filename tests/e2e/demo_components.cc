/*
 * ComponentsDemo runs two test components against hollis's RPC socket on a background thread,
 * while the constructor queues a configuration and a command for them at the simulator. The thread
 * registers both, then waits up to 90 s for one callback on each before unregistering them.
 * lines_, registered_ and delivered_ are shared with that thread under mu_; queued_ is written
 * only by the constructor. Show joins the thread, prints what it recorded and reports success only
 * when both items were queued and delivered.
 */
#include "tests/e2e/demo_components.h"

#include <kj/async-io.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>

#include "hollis/testing/test_component.h"
#include "testing/child_process.h"

namespace e2e {
namespace {

using hollis::testing::CallbackLog;
using hollis::testing::ComponentConnection;
using hollis::testing::RecordingCallbacks;
using json = nlohmann::json;

void Say(const std::string& text) { std::cout << "\n== " << text << std::endl; }
void Note(const std::string& text) { std::cout << "   " << text << std::endl; }

}  // namespace

// Registration is awaited before anything is queued, so the command and configuration find Ostrel
// and bastil already known to hollis. The constructor goes on whether or not WaitUntil succeeds.
ComponentsDemo::ComponentsDemo(const testing_support::DisposableHost& host, const SimAdmin& admin) {
  Say("Two components register with hollis: Ostrel (serves \"ostrel-scan\") and bastil");
  std::string socket = (host.componentCommon("hollis") / "hollis.rpc.sock").string();
  // The socket path is captured by value, so the thread keeps its own copy.
  thread_ = std::thread([this, socket]() { serve(socket); });
  testing_support::WaitUntil([this] {
    std::lock_guard lock(mu_);
    return registered_;
  });
  // Success means 200 for the configuration and 202 for the command; queued_ needs both.
  const int config = admin.Post(
      "/admin/component-configs",
      json::array({{{"config", "{\"mode\":\"strict\"}"}, {"component", "bastil"}}}).dump());
  const int command = admin.Post("/admin/commands", json{{"metadata", "demo"},
                                                         {"invocationID", "demo-ostrel-1"},
                                                         {"destination", "results"},
                                                         {"command",
                                                          {{"cmdType", "ostrel-scan"},
                                                           {"invocationType", "scan"},
                                                           {"commandData", {{"depth", 2}}}}}}
                                                        .dump());
  queued_ = config == 200 && command == 202;
  if (queued_) Note("the platform now holds a command for Ostrel and a configuration for bastil");
}

// The join is needed because destroying a still-joinable std::thread calls std::terminate. When
// Show already joined, joinable() is false and this does nothing.
ComponentsDemo::~ComponentsDemo() {
  if (thread_.joinable()) thread_.join();
}

// Runs on thread_. Narration goes to lines_ through say, under mu_, because Show reads it from
// another thread.
void ComponentsDemo::serve(std::string socket) {
  auto say = [this](std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  };
  try {
    // The kj event loop and its wait scope belong to this thread alone.
    auto io = kj::setupAsyncIo();
    auto ostrelCalls = std::make_shared<CallbackLog>();
    auto bastilCalls = std::make_shared<CallbackLog>();
    // Each component gets its own connection to the socket, so each registers with its own session
    // id.
    ComponentConnection ostrel(io, socket);
    auto o = ostrel.Register("Ostrel", R"({"CommandTypes":["ostrel-scan"]})",
                             RecordingCallbacks(ostrelCalls));
    ComponentConnection bastil(io, socket);
    auto b = bastil.Register("bastil", "", RecordingCallbacks(bastilCalls));
    say("Ostrel registered, session " + std::to_string(o.sessionId) +
        "; bastil registered, session " + std::to_string(b.sessionId));
    {
      std::lock_guard lock(mu_);
      registered_ = true;
    }
    // Both promises must resolve: one call recorded for Ostrel and one for bastil. timeoutAfter
    // throws a kj::Exception after 90 s, which the catch below turns into a narrated failure,
    // leaving delivered_ false.
    auto both = kj::joinPromises(kj::arr(ostrelCalls->WhenCalls(1), bastilCalls->WhenCalls(1)));
    io.provider->getTimer().timeoutAfter(90 * kj::SECONDS, kj::mv(both)).wait(io.waitScope);
    const auto& command = ostrelCalls->calls()[0];
    say("Ostrel's onCommand: cmdType \"" + command.cmdType + "\", invocation \"" +
        command.invocationID + "\", data " + command.cmdData);
    const auto& config = bastilCalls->calls()[0];
    say("bastil's onConfig: configData " + config.configData);
    say("                   configChecksum " + config.configChecksum);
    ostrel.Unregister(o.sessionId);
    bastil.Unregister(b.sessionId);
    std::lock_guard lock(mu_);
    delivered_ = true;
  } catch (const kj::Exception& e) {
    say(std::string("the components step failed: ") + e.getDescription().cStr());
  }
  // Also set on the failure path, so the constructor's registration wait ends even when
  // registering threw.
  std::lock_guard lock(mu_);
  registered_ = true;
}

// Blocks until the thread ends, which can take up to the 90 s timeout, so lines_ and delivered_
// are final before they are read.
bool ComponentsDemo::Show() {
  if (thread_.joinable()) thread_.join();
  Say("What the components received through hollis");
  std::lock_guard lock(mu_);
  for (const auto& line : lines_) Note(line);
  if (!queued_) Note("the simulator did not take the command and the configuration");
  return queued_ && delivered_;
}

}  // namespace e2e
