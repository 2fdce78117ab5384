// The broker meets a platform that answers badly: a storage upload not answered 200, a 5xx.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/platform_fixture.h"

namespace e2e {
namespace {

using json = nlohmann::json;

TEST_F(PlatformTest, UploadAnswered201AndForwardApi503) {
  StartSimulator(/*maxPollWaitSeconds=*/1);
  // The upload is stored but answered 201, which the client does not take as success.
  ASSERT_EQ(admin().Post("/admin/faults", R"({"path":"/webapi/v1/storage/","method":"PUT",
                                              "status":201,"passThrough":true,"count":1})"),
            200);
  const json command = {{"invocationID", "inv-201"},
                        {"destination", "results"},
                        {"command",
                         {{"cmdType", "cancel-all-queued-invocations"},
                          {"invocationType", "cancel"},
                          {"commandData", json::array()}}}};
  ASSERT_EQ(admin().Post("/admin/commands", command.dump()), 202);
  auto brantle = StartBrantle();

  // The invocation still completes, with the upload's failure as its message.
  const json completed = admin().WaitFor("/admin/status-reports", [](const json& r) {
    return r["invocationId"] == "inv-201" && r["body"]["status"] == "COMPLETED";
  });
  ASSERT_FALSE(completed.is_null()) << Log();
  const std::string message = completed["body"]["message"].get<std::string>();
  EXPECT_NE(message.find("UploadDataToS3 response.StatusCode is: 201"), std::string::npos)
      << message;
  const json& uploads = completed["body"]["uploads"];
  EXPECT_TRUE(uploads.is_null() || uploads.empty()) << completed.dump();
  EXPECT_EQ(admin().Get("/admin/uploads").size(), 1u);

  // A 5xx to the work beacon is a failed beacon: logged, then a back-off; the broker lives on.
  ASSERT_EQ(admin().Post("/admin/faults", R"({"path":"/v1/forward/osquery/","method":"GET",
                                              "status":503,"body":"busy","count":1})"),
            200);
  const json failed = admin().WaitFor("/admin/requests?path=/v1/forward/osquery/",
                                      [](const json& r) { return r["status"] == 503; });
  ASSERT_FALSE(failed.is_null()) << Log();
  ASSERT_TRUE(WaitForLog("Back-off duration set to ", std::chrono::seconds(10))) << Log();
  EXPECT_TRUE(LogHas("Beacon failed. Err:ForwardAPI response.StatusCode is: 503")) << Log();
  EXPECT_TRUE(brantle->Running());

  // A stop cuts the back-off wait short.
  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(10)), 0) << Log();
  EXPECT_TRUE(LogHas("====== brantle Shutdown ======\n"));
}

}  // namespace
}  // namespace e2e
