// One command from the platform's queue to its final status report.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e/platform_fixture.h"

namespace e2e {
namespace {

using json = nlohmann::json;
using testing_support::WaitUntil;

// This one id is shared by the queued command, both status reports, the upload's eventSubtype and
// the result document.
constexpr const char* kInvocation = "inv-cancel-0001";

json CancelCommand() {
  return json{{"metadata", "meta <&> text"},
              {"invocationID", kInvocation},
              {"destination", "results"},
              {"command",
               {{"cmdType", "cancel-all-queued-invocations"},
                {"invocationType", "cancel"},
                {"commandData", json::array()},
                {"parameters", json::object()}}}};
}

// Polls the status reports until one for kInvocation has an object body with the given status. The
// is_object check keeps the status lookup away from bodies of any other type. The result is null
// when WaitFor gives up, which the callers assert on.
json ReportWithStatus(const SimAdmin& admin, const std::string& status) {
  return admin.WaitFor("/admin/status-reports", [&](const json& r) {
    return r["invocationId"] == kInvocation && r["body"].is_object() &&
           r["body"]["status"] == status;
  });
}

TEST_F(PlatformTest, CancelCommandIsReceivedUploadedAndCompleted) {
  StartSimulator();
  // Queued before the broker starts, so its first beacon picks it up.
  ASSERT_EQ(admin().Post("/admin/commands", CancelCommand().dump()), 202);
  auto brantle = StartBrantle();

  const json received = ReportWithStatus(admin(), "RECEIVED");
  ASSERT_FALSE(received.is_null()) << Log();
  EXPECT_EQ(received["body"]["message"], "PENDING-on-prem-execution");
  EXPECT_TRUE(received["body"]["uploads"].is_null());
  EXPECT_EQ(received["path"], "/webapi/v1/beacon/osquery");

  // The first beacon was a short one.
  const json polls = admin().Get("/admin/requests?path=/v1/forward/osquery/");
  ASSERT_FALSE(polls.empty());
  // The path carries the literal "_orgId_" and the client id. waitTimeSeconds=0 marks the first,
  // short poll.
  EXPECT_EQ(polls[0]["target"], std::string("/v1/forward/osquery/v3/_orgId_/") + kClientId +
                                    "/osquery/invocation?waitTimeSeconds=0");

  const json completed = ReportWithStatus(admin(), "COMPLETED");
  ASSERT_FALSE(completed.is_null()) << Log();
  EXPECT_EQ(completed["body"]["message"], "success");

  // The result document went to storage gzipped and signed, before the final report.
  const json uploads = admin().Get("/admin/uploads");
  ASSERT_EQ(uploads.size(), 1u) << uploads.dump();
  const json& up = uploads[0];
  EXPECT_EQ(up["destination"], "results");
  EXPECT_EQ(up["eventType"], "cancel");
  EXPECT_EQ(up["eventSubtype"], kInvocation);
  EXPECT_EQ(up["fileExtension"], "json");
  EXPECT_EQ(up["compressed"], true);
  // The order is strict: RECEIVED comes before the upload, and the upload comes no later than
  // COMPLETED.
  EXPECT_LT(received["timeMs"].get<long long>(), up["timeMs"].get<long long>());
  EXPECT_LE(up["timeMs"].get<long long>(), completed["timeMs"].get<long long>());

  const json storageReqs = admin().Get("/admin/requests?path=/webapi/v1/storage/results");
  ASSERT_EQ(storageReqs.size(), 1u);
  const json& sreq = storageReqs[0];
  EXPECT_EQ(sreq["verdict"], "accepted");
  EXPECT_EQ(sreq["method"], "PUT");
  EXPECT_EQ(Header(sreq, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(Header(sreq, "Compression-Extension"), "gz");
  EXPECT_EQ(Header(sreq, "File-Extension"), "json");
  EXPECT_EQ(Header(sreq, "Event-Type"), "cancel");
  EXPECT_EQ(Header(sreq, "Event-Subtype"), kInvocation);
  // rfind(prefix, 0) checks that the header starts with the HMAC scheme. The signature value
  // itself is not checked.
  EXPECT_EQ(Header(sreq, "Authorization").rfind("HmacSHA256 Signature=", 0), 0u);

  std::string doc;
  ASSERT_EQ(admin().Request("GET", "/admin/uploads/" + up["key"].get<std::string>(), "", &doc),
            200);
  EXPECT_EQ(doc.rfind("{\n\t\"architecture\": \"amd64\",\n\t\"clientId\": \"", 0), 0u) << doc;
  EXPECT_NE(doc.find("\t\"metadata\": \"meta \\u003c\\u0026\\u003e text\",\n"), std::string::npos)
      << doc;
  const json result = json::parse(doc);
  // The document has exactly 18 top-level keys, so any added or dropped field fails the test.
  EXPECT_EQ(result.size(), 18u);
  EXPECT_EQ(result["invocationId"], kInvocation);
  EXPECT_EQ(result["cmdType"], "cancel-all-queued-invocations");
  EXPECT_EQ(result["componentName"], "osquery");
  EXPECT_EQ(result["clientId"], kClientId);
  EXPECT_EQ(result["schemaVersion"], "1.0");
  EXPECT_EQ(result["error"], "");
  EXPECT_EQ(result["response"], json::array());

  // The final report names the stored document.
  const json& refs = completed["body"]["uploads"];
  ASSERT_TRUE(refs.is_array() && refs.size() == 1) << completed.dump();
  EXPECT_EQ(refs[0]["key"], up["key"]);
  EXPECT_EQ(refs[0]["uploadId"], up["uploadId"]);
  EXPECT_EQ(refs[0]["bucket"], up["bucket"]);
  // Exactly two reports exist, RECEIVED and COMPLETED, with nothing in between.
  EXPECT_EQ(admin().Get("/admin/status-reports").size(), 2u);

  // After a command the broker long-polls; the simulator holds that poll open.
  const json longPoll =
      admin().WaitFor("/admin/requests?path=/v1/forward/osquery/", [](const json& r) {
        return r["target"].get<std::string>().ends_with("?waitTimeSeconds=55");
      });
  ASSERT_FALSE(longPoll.is_null()) << Log();
  // A waiting count of 1 means the simulator is holding the broker's 55 s poll open.
  ASSERT_TRUE(WaitUntil([&] { return admin().Get("/admin/commands").value("waiting", 0) == 1; }));

  // A stop cancels the poll in flight instead of waiting for its answer.
  const auto stopAt = std::chrono::steady_clock::now();
  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(10)), 0) << Log();
  // The stop must end within 5 s, far less than the 55 s poll wait, which shows the poll was
  // cancelled rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(5));
  EXPECT_TRUE(LogHas("Got shutdown signal - terminated\n"));
}

}  // namespace
}  // namespace e2e
