// A hostile platform: between two ordinary commands it sends documents built to exhaust the
// broker (broken JSON, deep nesting, bytes no identifier may hold, an identifier of megabytes, a
// huge command list) and answers a status report with 80 MB. Both ordinary commands complete and
// the broker's memory stays small.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/platform_fixture.h"

namespace e2e {
namespace {

using json = nlohmann::json;

json CancelCommand(const std::string& invocation, json commandData = json::array()) {
  return json{{"invocationID", invocation},
              {"destination", "results"},
              {"command",
               {{"cmdType", "cancel-all-queued-invocations"},
                {"invocationType", "cancel"},
                {"commandData", std::move(commandData)}}}};
}

std::vector<std::string> HostileDocuments() {
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  // NUL and a byte that is never UTF-8 inside an invocation ID (written raw: JSON writers refuse).
  const std::string badBytes =
      std::string(R"({"invocationID":"inv-)") + std::string("\\u0000\xff", 7) +
      R"(","command":{"cmdType":"cancel-all-queued-invocations","commandData":[]}})";
  json manyData = json::array();
  for (int i = 0; i < 200000; ++i) manyData.push_back("x");
  return {
      R"({"invocationID":"inv-broken","command":{"cmdType":)",
      deep,
      badBytes,
      CancelCommand(std::string(5 * 1024 * 1024, 'i')).dump(),
      CancelCommand("inv-many-data", std::move(manyData)).dump(),
  };
}

TEST_F(PlatformTest, HostileDocumentsBetweenTwoCommandsLeaveBothDoneAndMemorySmall) {
  StartSimulator(/*maxPollWaitSeconds=*/1);
  // The first status report (the first command's "RECEIVED") is answered with 80 MB.
  const json bigAnswer = {{"path", "/webapi/v1/beacon/osquery"},
                          {"method", "PUT"},
                          {"status", 202},
                          {"body", std::string(80 * 1024 * 1024, 'a')}};
  ASSERT_EQ(admin().Post("/admin/faults", bigAnswer.dump()), 200);
  ASSERT_EQ(admin().Post("/admin/commands", CancelCommand("inv-first").dump()), 202);
  for (const std::string& doc : HostileDocuments()) {
    ASSERT_EQ(admin().Post("/admin/commands", doc), 202);
  }
  ASSERT_EQ(admin().Post("/admin/commands", CancelCommand("inv-last").dump()), 202);
  auto brantle = StartBrantle();

  for (const char* invocation : {"inv-first", "inv-last"}) {
    const json done = admin().WaitFor(
        "/admin/status-reports",
        [&](const json& r) {
          return r["invocationId"] == invocation && r["body"]["status"] == "COMPLETED";
        },
        std::chrono::seconds(90));
    ASSERT_FALSE(done.is_null()) << invocation << "\n" << Log().substr(0, 1 << 16);
  }
  ASSERT_TRUE(brantle->Running());
  // A sanitizer build keeps freed memory in quarantine: its peak says nothing about holding.
#ifndef __SANITIZE_ADDRESS__
  const long peakKb = PeakRssKb(brantle->pid());
  EXPECT_GT(peakKb, 0);
  EXPECT_LT(peakKb, 64 * 1024) << "peak RSS " << peakKb << " kB";
  RecordProperty("brantle_peak_rss_kb", std::to_string(peakKb));
  std::cout << "peak RSS of the broker through the hostile documents: " << peakKb << " kB\n";
#endif

  // No log line carries a hostile value whole.
  std::istringstream log(Log());
  size_t longest = 0;
  for (std::string line; std::getline(log, line);) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 17u * 1024);
  EXPECT_TRUE(LogHas("refusing the command: its invocationID is 5242880 bytes long")) << longest;

  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace e2e
