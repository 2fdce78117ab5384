// ./dev demo: the agent's main job on a throw-away host, narrated on the console.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/child_process.h"
#include "testing/disposable_host.h"
#include "tests/e2e/demo_components.h"
#include "tests/e2e/demo_executors.h"
#include "tests/e2e/demo_provisioning.h"
#include "tests/e2e/demo_proxy.h"
#include "tests/e2e/demo_script.h"
#include "tests/e2e/sim_admin.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using e2e::ApiHost;
using e2e::SimAdmin;
using testing_support::ChildProcess;
using testing_support::DisposableHost;
using testing_support::ReadFileOrEmpty;
using testing_support::WaitUntil;

namespace {

// Report matches status reports against this id, so only the cancel command's RECEIVED and
// COMPLETED reports are picked up.
constexpr const char* kInvocation = "demo-invocation-1";

// Say opens a stage with a "== " heading and Note indents a detail under it. std::endl flushes, so
// each line shows at once.
void Say(const std::string& text) { std::cout << "\n== " << text << std::endl; }
void Note(const std::string& text) { std::cout << "   " << text << std::endl; }

// Whole seconds between the record's timeMs and since, truncated. For example, 12999 ms prints
// "+12s". A record without timeMs counts as 0.
std::string Time(const json& record, long long since) {
  return "+" + std::to_string((record.value("timeMs", 0LL) - since) / 1000) + "s";
}

// The demo's verdict: every step that goes wrong is named, and the demo ends with status 1.
class Outcome {
 public:
  // Records a failure without stopping the demo. It returns ok, so callers can also gate narration
  // or an early return on it.
  bool Check(bool ok, const std::string& step) {
    if (!ok) {
      std::cerr << "demo step failed: " << step << std::endl;
      failed_ = true;
    }
    return ok;
  }
  int Status() const { return failed_ ? 1 : 0; }

 private:
  bool failed_ = false;
};

// WaitFor's result is returned as is; a null result means the report never arrived. The is_object
// test skips reports whose body is not an object.
json Report(const SimAdmin& admin, const std::string& status) {
  return admin.WaitFor("/admin/status-reports", [&](const json& r) {
    return r["invocationId"] == kInvocation && r["body"].is_object() &&
           r["body"]["status"] == status;
  });
}

}  // namespace

// Expects the build directory as its one argument. Usage errors exit with 2, setup failures with
// 1. Once the first command is queued, failed checks are collected in outcome and the demo carries
// on.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: demo BUILD_DIR\n";
    return 2;
  }
  // The path is made absolute because child processes run in other working directories, such as
  // hollis in its release folder.
  const fs::path build = fs::absolute(argv[1]);
  auto host = DisposableHost::Create();
  if (!host) {
    std::cerr << "cannot make a disposable host (run as root): " << host.error().message() << "\n";
    return 1;
  }
  DisposableHost& h = **host;
  Say("Disposable host ready; install folder " + h.base().string());
  h.WriteBootstrapCfg(e2e::kClientId);
  h.WriteHeartbeat("us1");
  h.SetHosts(e2e::WithProvisioningHosts({ApiHost("us1")}));

  Say("Starting the platform simulator on 127.0.0.1:443 as " + ApiHost("us1"));
  const fs::path state = h.scratch() / "sim";
  fs::create_directories(state);
  // The admin port is 0, so the system picks it. The simulator publishes the chosen ports in
  // state/ports.json, which the loop below polls.
  ChildProcess sim({.argv = e2e::WithProvisioningSimArgs(
                        {(build / "tools/platform_sim/platform_sim").string(), "serve", "--state",
                         state.string(), "--listen", "127.0.0.1:443", "--admin", "127.0.0.1:0",
                         "--client-id", e2e::kClientId, "--host-creds",
                         h.bootstrapCommon().string(), "--host", ApiHost("us1")}),
                    .cwd = {},
                    .env = {},
                    .outputDir = state});
  json ports;
  if (!WaitUntil([&] {
        // Parsing without exceptions turns a missing or half-written file into a discarded value.
        // is_object() is then false and polling continues.
        ports = json::parse(ReadFileOrEmpty(state / "ports.json"), nullptr, false);
        return ports.is_object() && ports.contains("admin");
      })) {
    std::cerr << "the simulator did not start:\n" << sim.Stderr();
    return 1;
  }
  h.SetCaBundle(ReadFileOrEmpty(state / "ca.crt"));
  const SimAdmin admin(ports["admin"].get<int>());
  Note("its test CA is now the host's trusted root; admin port " + ports["admin"].dump());
  if (!e2e::DemoProvisionHost(build, h)) return 1;
  Outcome outcome;

  // The command is queued before brantle starts, so it is already waiting when brantle first
  // polls.
  const json command = {{"metadata", "demo"},
                        {"invocationID", kInvocation},
                        {"destination", "results"},
                        {"command",
                         {{"cmdType", "cancel-all-queued-invocations"},
                          {"invocationType", "cancel"},
                          {"commandData", json::array()}}}};
  if (!outcome.Check(admin.Post("/admin/commands", command.dump()) == 202,
                     "the simulator did not queue the command")) {
    return 1;
  }
  Say("Queued a cancel-all-queued-invocations command (" + std::string(kInvocation) + ")");
  // A failure here does not end the demo; scriptQueued only decides whether ShowSignedScriptDemo
  // runs later.
  const bool scriptQueued =
      outcome.Check(e2e::QueueSignedScriptDemo(admin), "queueing the signed script");

  e2e::WriteDemoServerFiles(h);
  // hollis locates its base folder from its own path, so it runs from a copy in the layout.
  Say("Starting hollis, the components' hub, from " + h.releaseFolder("hollis").string());
  const fs::path hollisBinary = h.releaseFolder("hollis") / "hollis";
  // overwrite_existing lets a rerun replace a copy left by an earlier run.
  fs::copy_file(build / "hollis/hollis", hollisBinary, fs::copy_options::overwrite_existing);
  ChildProcess hollis(
      {.argv = {hollisBinary.string()},
       .cwd = h.releaseFolder("hollis"),
       .env = {{"BOOTSTRAP_CLIENT_ID", e2e::kClientId}, {"ORVANE_INGRESS_DOMAIN", e2e::kDomain}},
       .outputDir = h.scratch()});
  const fs::path hollisLog = h.componentCommon("hollis") / "hollis.log";
  // Rereads the whole log on each call and only tests whether the text appears anywhere in it.
  auto hollisSays = [&](const std::string& text) {
    return ReadFileOrEmpty(hollisLog).find(text) != std::string::npos;
  };
  if (!WaitUntil([&] { return hollisSays("hollis started."); })) {
    std::cerr << "hollis did not start\n" << ReadFileOrEmpty(hollisLog) << hollis.Stderr();
    return 1;
  }
  Note("hollis is up: RPC socket and proxy socket in " + h.componentCommon("hollis").string());
  if (!e2e::DemoProxyRequest(h, admin)) {
    std::cerr << "the proxy step failed\n" << ReadFileOrEmpty(hollisLog);
    return 1;
  }

  // Built while hollis is up and brantle is not, as ComponentsDemo requires. It queues its command
  // and configuration before brantle starts polling.
  e2e::ComponentsDemo components(h, admin);
  Say("Starting brantle from " + h.releaseFolder("brantle").string());
  ChildProcess brantle({.argv = {(build / "brantle/brantle").string()},
                        .cwd = h.releaseFolder("brantle"),
                        .env = {{"ORVANE_INGRESS_DOMAIN", e2e::kDomain}},
                        .outputDir = h.scratch()});
  const fs::path log = h.componentCommon("brantle") / "brantle.log";
  // Every "+Ns" offset printed from here on is measured from this moment, in milliseconds since
  // the epoch.
  const long long t0 = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();

  // Only requests carrying the header Type: metrics count. A null result means none arrived and
  // the demo ends.
  const json metrics =
      admin.WaitFor("/admin/requests?path=/webapi/v1/beacon/pelorin",
                    [](const json& r) { return e2e::Header(r, "Type") == "metrics"; });
  if (metrics.is_null()) {
    std::cerr << "no metrics arrived\n" << ReadFileOrEmpty(log);
    return 1;
  }
  const json body = json::parse(metrics.value("body", ""), nullptr, false);
  // "accepted" is the simulator's verdict on the request's signature. The value is narrated and
  // also checked.
  const bool metricsVerified = metrics["verdict"] == "accepted";
  Note(Time(metrics, t0) +
       " start-up metrics arrived at PUT /webapi/v1/beacon/pelorin, signature " +
       (metricsVerified ? "verified" : "REJECTED") +
       (body.is_object() ? ", fields.startup=" + body["fields"].value("startup", json()).dump() +
                               ", tags " + body["tags"].dump()
                         : ""));
  outcome.Check(metricsVerified, "the start-up metrics' signature");
  // The check sits inside the if, so the failure is recorded and the note prints only on success.
  if (outcome.Check(
          WaitUntil([&] { return hollisSays("Registered component: brantle with sessionId:"); },
                    std::chrono::seconds(10)),
          "brantle's registration with hollis")) {
    Note("brantle registered with hollis as component \"brantle\"");
  }
  // Because of this delay, the report waits below must cover up to about 30 s before brantle first
  // polls.
  Note("brantle now waits its random start delay (0-29 s) before the first beacon...");

  // Without RECEIVED, brantle never picked up the command, so nothing after this could succeed.
  const json received = Report(admin, "RECEIVED");
  if (received.is_null()) {
    std::cerr << "the command was not received\n" << ReadFileOrEmpty(log);
    return 1;
  }
  // The first recorded poll is shown for narration only; an empty list skips it.
  const json polls = admin.Get("/admin/requests?path=/v1/forward/osquery/");
  if (!polls.empty())
    Note(Time(polls[0], t0) + " beacon: GET " + polls[0]["target"].get<std::string>());
  Note(Time(received, t0) + " status report RECEIVED: " + received["body"]["message"].dump());

  // COMPLETED is awaited before uploads are listed, and its null check comes after the upload
  // narration, so a result upload still gets reported.
  const json completed = Report(admin, "COMPLETED");
  const json uploads = admin.Get("/admin/uploads");
  if (outcome.Check(uploads.is_array() && !uploads.empty(), "the result document's upload")) {
    const json& up = uploads[0];
    std::string doc;
    // The stored document lands in doc. If it does not parse as an object, the note prints "?" for
    // its fields.
    admin.Request("GET", "/admin/uploads/" + up["key"].get<std::string>(), "", &doc);
    const json result = json::parse(doc, nullptr, false);
    Note(Time(up, t0) + " result document uploaded to storage (" +
         (up["compressed"] == true ? "gzipped" : "plain") + ", key " +
         up["key"].get<std::string>() + "): invocationId " +
         (result.is_object()
              ? result["invocationId"].dump() + ", cmdType " + result["cmdType"].dump()
              : "?"));
  }
  if (completed.is_null()) {
    std::cerr << "the command did not complete\n" << ReadFileOrEmpty(log);
    return 1;
  }
  Note(Time(completed, t0) + " status report COMPLETED: " + completed["body"]["message"].dump() +
       ", uploads " + completed["body"]["uploads"].dump());

  // A waiting count of 1 means the simulator holds one open poll from brantle.
  if (outcome.Check(WaitUntil([&] { return admin.Get("/admin/commands").value("waiting", 0) == 1; },
                              std::chrono::seconds(10)),
                    "brantle's long poll for more work")) {
    Note("brantle now long-polls for more work (the simulator holds the poll open)");
  }

  // These steps run once brantle is idle in its long poll, each queueing new work for it.
  if (scriptQueued) outcome.Check(e2e::ShowSignedScriptDemo(admin), "the signed script");
  outcome.Check(components.Show(), "the components' command and configuration");
  outcome.Check(demo::RunDataExecutorsStep(h, admin, t0), "queries, file fetches and writes");

  Say("Stopping brantle with SIGTERM");
  brantle.Signal(SIGTERM);
  // Waits up to 60 s. An empty result, printed as "none", means no exit was seen and the check
  // fails.
  auto status = brantle.Wait(std::chrono::seconds(60));
  std::cout << "brantle exited with status " << (status ? std::to_string(*status) : "none") << "\n";
  outcome.Check(status == 0, "brantle's exit");
  if (outcome.Check(WaitUntil([&] { return hollisSays("Unregistered component: brantle"); },
                              std::chrono::seconds(5)),
                    "brantle's session ending at hollis")) {
    Note("brantle's session at hollis ended with it");
  }
  // hollis is stopped only after brantle, so brantle's unregistration can be seen in its log
  // first.
  hollis.Signal(SIGTERM);
  // hollis has no orderly stop of its own: the signal ends it.
  outcome.Check(hollis.Wait(std::chrono::seconds(5)).has_value(), "hollis ending on SIGTERM");
  // Runs while the simulator is still up; the simulator is stopped last.
  outcome.Check(e2e::DemoCheckConnectivity(build, h), "the connectivity test");
  sim.Signal(SIGTERM);
  sim.Wait(std::chrono::seconds(5));

  Say("brantle.log (first line of each entry)");
  std::istringstream lines(ReadFileOrEmpty(log));
  for (std::string l; std::getline(lines, l);) {
    // rfind with position 0 tests for the MAIN_ prefix, so only lines starting an entry are
    // printed. A line over 150 characters is cut to 147 plus "...".
    if (l.rfind("MAIN_", 0) != 0) continue;
    std::cout << (l.size() > 150 ? l.substr(0, 147) + "..." : l) << "\n";
  }
  if (outcome.Status() != 0) std::cout << "\nThe demo FAILED: see the steps named above.\n";
  return outcome.Status();
}
