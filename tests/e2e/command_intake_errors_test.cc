// Beacon answers the broker cannot take as commands of its own.
#include <gtest/gtest.h>

#include "tests/e2e/platform_fixture.h"

namespace e2e {
namespace {

using json = nlohmann::json;

TEST_F(PlatformTest, MalformedBodyForeignCommandAndBadCommandData) {
  StartSimulator();
  // One per beacon, in this order: after the first, the broker long-polls every 2 s.
  ASSERT_EQ(admin().Post("/admin/commands", "this is not json"), 202);
  const json foreign = {{"invocationID", "inv-foreign-1"},
                        {"command",
                         {{"cmdType", "widget-scan"},
                          {"invocationType", "scan"},
                          {"commandData", json::array({"a"})},
                          {"parameters", {{"path", "/x"}}}}}};
  ASSERT_EQ(admin().Post("/admin/commands", foreign.dump()), 202);
  // A broker command whose commandData is not a list of texts.
  const json badData = {{"invocationID", "inv-bad-1"},
                        {"destination", "results"},
                        {"command", {{"cmdType", "query"}, {"commandData", {{"q", 1}}}}}};
  ASSERT_EQ(admin().Post("/admin/commands", badData.dump()), 202);
  auto brantle = StartBrantle();

  const json error = admin().WaitFor(
      "/admin/status-reports", [](const json& r) { return r["invocationId"] == "inv-bad-1"; },
      std::chrono::seconds(60));
  ASSERT_FALSE(error.is_null()) << Log();
  EXPECT_EQ(error["body"]["status"], "ERROR");
  EXPECT_EQ(error["body"]["message"].get<std::string>().rfind(
                "Error processing command body: data in CommandData ", 0),
            0u)
      << error.dump();
  EXPECT_NE(
      error["body"]["message"].get<std::string>().find("cannot be parsed as a string array: "),
      std::string::npos);
  EXPECT_TRUE(error["body"]["uploads"].is_null());

  // The malformed body is only logged and counted as a handling failure: no report.
  EXPECT_TRUE(LogHas("Handling Beacon failed. Err:Bad requestJson: this is not json\n")) << Log();
  // The foreign command goes to hollis, which is not running here: logged, not reported.
  EXPECT_TRUE(LogHas("HandleBeaconResponse QUEUING this command: \n---> widget-scan \n<---\n"))
      << Log();
  EXPECT_TRUE(LogHas("Unable to send command widget-scan to hollis: ")) << Log();
  const json reports = admin().Get("/admin/status-reports");
  EXPECT_EQ(reports.size(), 1u) << reports.dump();
  EXPECT_TRUE(LogHas("Error handling command inv-bad-1: Error processing command body: "));
  EXPECT_TRUE(LogHas("Reporting erroneous crp:\n"));

  // The malformed body alone already switched the broker to long polls.
  const json polls = admin().Get("/admin/requests?path=/v1/forward/osquery/");
  ASSERT_GE(polls.size(), 3u);
  EXPECT_TRUE(polls[0]["target"].get<std::string>().ends_with("?waitTimeSeconds=0"));
  EXPECT_TRUE(polls[1]["target"].get<std::string>().ends_with("?waitTimeSeconds=55"));
}

}  // namespace
}  // namespace e2e
