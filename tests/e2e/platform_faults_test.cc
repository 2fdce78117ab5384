// The broker meets a platform that fails on the wire: an error status, no answer at all, a
// connection dropped mid-answer, garbage, an answer trickled a byte a second. Each time the
// command before the fault is not lost, the broker lives on, and SIGTERM still stops it at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/platform_fixture.h"

namespace e2e {
namespace {

using json = nlohmann::json;
using testing_support::WaitUntil;

constexpr const char* kPollPath = "/v1/forward/osquery/";

json CancelCommand(const std::string& invocation) {
  return json{{"invocationID", invocation},
              {"destination", "results"},
              {"command",
               {{"cmdType", "cancel-all-queued-invocations"},
                {"invocationType", "cancel"},
                {"commandData", json::array()}}}};
}

struct WireFault {
  std::string name;
  json fault;  // applied to the next work poll
  // What the broker logs once it has met the fault; empty when the poll is still open, the
  // broker waiting on it, when SIGTERM comes.
  std::string logged;
};

class PlatformFaults : public PlatformTest, public ::testing::WithParamInterface<WireFault> {};

TEST_P(PlatformFaults, NothingLostAndSigtermStillStopsTheBroker) {
  const WireFault& c = GetParam();
  StartSimulator(/*maxPollWaitSeconds=*/1);
  ASSERT_EQ(admin().Post("/admin/commands", CancelCommand("inv-before").dump()), 202);
  auto brantle = StartBrantle();
  const json done = admin().WaitFor("/admin/status-reports", [](const json& r) {
    return r["invocationId"] == "inv-before" && r["body"]["status"] == "COMPLETED";
  });
  ASSERT_FALSE(done.is_null()) << Log();

  json fault = c.fault;
  fault["path"] = kPollPath;
  fault["method"] = "GET";
  ASSERT_EQ(admin().Post("/admin/faults", fault.dump()), 200);
  // The next poll to arrive meets it (one open already passes untouched).
  ASSERT_TRUE(
      WaitUntil([&] { return admin().Get("/admin/faults").empty(); }, std::chrono::seconds(20)))
      << Log();
  if (c.logged.empty()) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
  } else {
    ASSERT_TRUE(WaitForLog(c.logged, std::chrono::seconds(10))) << Log();
  }
  EXPECT_TRUE(brantle->Running()) << Log();

  const auto stopAsked = std::chrono::steady_clock::now();
  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(10)), 0) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::seconds(10));
  EXPECT_TRUE(LogHas("====== brantle Shutdown ======\n")) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Wire, PlatformFaults,
    ::testing::Values(
        WireFault{"ServerError", {{"status", 503}, {"body", "busy"}}, "Back-off duration set to "},
        WireFault{"NoAnswer", {{"delayMs", 600000}}, ""},
        WireFault{
            "ConnectionDropped",
            {{"status", 200}, {"body", CancelCommand("inv-dropped").dump()}, {"delivery", "reset"}},
            "Back-off duration set to "},
        WireFault{"Garbage",
                  {{"status", 200}, {"body", "\x01<html>{garbage\""}},
                  "Handling Beacon failed. Err:Bad requestJson: "},
        WireFault{"Trickle",
                  {{"status", 200},
                   {"body", CancelCommand("inv-trickled").dump()},
                   {"delivery", "trickle"}},
                  ""}),
    [](const ::testing::TestParamInfo<WireFault>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
