/*
 * Tests AdminApi::Handle through a fixture that builds a real PlatformState, a fake clock and a
 * script signer over an ephemeral PKI, then calls the handler directly with requests from
 * MakeRequest. Each test drives one group of routes and checks both the JSON replies and the state
 * left behind. The KJ event loop and wait scope are there because the command queue's Next returns
 * a promise that has to be waited on.
 */
#include "tools/platform_sim/admin_api.h"

#include <gtest/gtest.h>
#include <kj/async.h>
#include <kj/timer.h>

#include <nlohmann/json.hpp>

#include "common/util/hex.h"
#include "testing/fake_clock.h"
#include "tools/platform_sim/pki.h"
#include "tools/platform_sim/sim_test_util.h"

namespace platform_sim {
namespace {

using nlohmann::json;
using test::MakeRequest;

class AdminApiTest : public ::testing::Test {
 protected:
  ~AdminApiTest() noexcept override {}

  SimResponse Call(std::string method, std::string target, std::string body = "") {
    return admin_.Handle(
        MakeRequest(std::move(method), "127.0.0.1", std::move(target), std::move(body)));
  }
  json CallJson(std::string method, std::string target, std::string body = "") {
    SimResponse r = Call(std::move(method), std::move(target), std::move(body));
    // Any status of 300 or above is reported with its body as a test failure before the body is
    // parsed.
    EXPECT_LT(r.status, 300) << r.body;
    return json::parse(r.body);
  }

  // Member order matters: the wait scope needs the loop, PlatformState the timer, the signer the
  // PKI, and admin_ the state, signer and clock, so each must be declared after what it uses.
  kj::EventLoop loop_;
  kj::WaitScope ws_{loop_};
  kj::TimerImpl timer_{kj::origin<kj::TimePoint>()};
  testing_support::FakeClock clock_;
  PlatformState state_{timer_};
  Pki pki_ = std::move(Pki::CreateEphemeral().value());
  ScriptSigner signer_{pki_};
  AdminApi admin_{state_, &signer_, clock_};
};

TEST_F(AdminApiTest, CommandsAreQueuedRawAndCounted) {
  SimResponse r = Call("POST", "/admin/commands", R"({"invocationID":"i1"})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(CallJson("GET", "/admin/commands"), json({{"pending", 1}, {"waiting", 0}}));
  EXPECT_EQ(Call("POST", "/admin/commands", "").status, 400);
  // Next with a zero wait hands back the queued document, which here equals the posted body, so it
  // came through unchanged.
  auto next = state_.commands.Next(0 * kj::SECONDS).wait(ws_);
  EXPECT_EQ(next, R"({"invocationID":"i1"})");
}

TEST_F(AdminApiTest, RequestsFilterByPathPrefix) {
  // Three recorded requests: only the first lies under /webapi/v1/storage/, and two lie under
  // /webapi/.
  for (const char* target : {"/webapi/v1/storage/a?x=1", "/webapi/v1/beacon/osquery", "/v1/x"}) {
    RecordedRequest r;
    r.method = "PUT";
    r.target = target;
    r.accepted = true;
    r.body = "b";
    state_.requests.Add(std::move(r));
  }
  EXPECT_EQ(CallJson("GET", "/admin/requests").size(), 3u);
  // The filter may be percent-encoded; %2F is "/", so this asks for the prefix
  // /webapi/v1/storage/.
  json storage = CallJson("GET", "/admin/requests?path=%2Fwebapi%2Fv1%2Fstorage%2F");
  ASSERT_EQ(storage.size(), 1u);
  // The listed path drops the ?x=1 query, and accepted shows as the verdict "accepted".
  EXPECT_EQ(storage[0]["path"], "/webapi/v1/storage/a");
  EXPECT_EQ(storage[0]["verdict"], "accepted");
  EXPECT_EQ(CallJson("GET", "/admin/requests?path=/webapi/").size(), 2u);
}

TEST_F(AdminApiTest, UploadsAreListedAndServedRaw) {
  Upload u;
  u.destination = "d";
  u.fileExtension = "zip";
  // Five bytes including one that is not UTF-8, to check that the raw route returns them
  // unchanged.
  u.data = std::string("PK\x03\x04\xff", 5);
  state_.store.AddUpload(std::move(u));
  json list = CallJson("GET", "/admin/uploads");
  ASSERT_EQ(list.size(), 1u);
  // The key joins destination, a six-digit sequence number and the extension.
  EXPECT_EQ(list[0]["key"], "d/upload-000001.zip");
  EXPECT_EQ(list[0]["size"], 5);
  SimResponse raw = Call("GET", "/admin/uploads/d/upload-000001.zip");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, std::string("PK\x03\x04\xff", 5));
  EXPECT_EQ(Call("GET", "/admin/uploads/none").status, 404);
}

TEST_F(AdminApiTest, ReportsEmbedJsonBodies) {
  // A report with a JSON body comes back parsed under "body"; the metrics report's non-JSON body
  // "x" appears as text under "bodyText".
  state_.store.statusReports.push_back(Report{clock_.Now(), "/webapi/v1/beacon/osquery",
                                              "updateStatus", "inv-1",
                                              R"({"status":"COMPLETED"})"});
  state_.store.metrics.push_back(Report{clock_.Now(), "/v1/beacon/hollis", "metrics", "", "x"});
  json reports = CallJson("GET", "/admin/status-reports");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["invocationId"], "inv-1");
  EXPECT_EQ(reports[0]["body"]["status"], "COMPLETED");
  EXPECT_EQ(CallJson("GET", "/admin/metrics")[0]["bodyText"], "x");
}

TEST_F(AdminApiTest, ComponentConfigsAreKeptByteForByte) {
  CallJson("POST", "/admin/component-configs", "{}");
  EXPECT_EQ(state_.store.componentConfigs, "{}");
  EXPECT_EQ(Call("GET", "/admin/component-configs").body, "{}");
}

TEST_F(AdminApiTest, FaultsAreValidated) {
  // Two valid faults in one array are both added, so the count is 2.
  EXPECT_EQ(CallJson("POST", "/admin/faults",
                     R"([{"path":"/webapi/v1/storage/","status":500,"count":2},
                         {"path":"/v1/","delayMs":100}])")["faults"],
            2);
  // Each of these is refused with 400: no path, a path alone, status 5, malformed text and an
  // unknown delivery.
  EXPECT_EQ(Call("POST", "/admin/faults", R"({"status":500})").status, 400);
  EXPECT_EQ(Call("POST", "/admin/faults", R"({"path":"/x"})").status, 400);
  EXPECT_EQ(Call("POST", "/admin/faults", R"({"path":"/x","status":5})").status, 400);
  EXPECT_EQ(Call("POST", "/admin/faults", "not json").status, 400);
  EXPECT_EQ(Call("POST", "/admin/faults", R"({"path":"/x","delivery":"slow"})").status, 400);
  // None of the refused posts added anything, so only the two from the first call remain.
  EXPECT_EQ(state_.faults.all().size(), 2u);
  // A path with delivery "reset" is accepted, raising the count to 3.
  EXPECT_EQ(CallJson("POST", "/admin/faults", R"({"path":"/x","delivery":"reset"})")["faults"], 3);
  // Faults list in the order added; the first still has count 2.
  EXPECT_EQ(CallJson("GET", "/admin/faults")[0]["count"], 2);
}

TEST_F(AdminApiTest, ScriptsAndResponses) {
  json s = CallJson("POST", "/admin/scripts", "doc");
  EXPECT_EQ(s["sha256Checksum"], common::util::HexEncode(Sha256("doc")));
  EXPECT_EQ(state_.store.scripts.at(common::util::HexEncode(Sha256("doc"))), "doc");
  CallJson("POST", "/admin/responses", R"({"method":"GET","path":"/v1/forward/s","body":"b"})");
  ASSERT_NE(state_.store.FindCanned("GET", "/v1/forward/s"), nullptr);
  // A canned response with a relative path is refused.
  EXPECT_EQ(Call("POST", "/admin/responses", R"({"path":"relative"})").status, 400);
}

TEST_F(AdminApiTest, SignScriptDefaultsToAnHourAhead) {
  json j = CallJson("POST", "/admin/sign-script", "doc");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // With no expiry query the default is the clock's now plus 3600 seconds.
  EXPECT_EQ(j["expiry"], now + 3600);
  EXPECT_EQ(j["sha256Checksum"], common::util::HexEncode(Sha256("doc")));
  EXPECT_FALSE(j["signature"].get<std::string>().empty());
  EXPECT_EQ(CallJson("POST", "/admin/sign-script?expiry=42", "doc")["expiry"], 42);
  EXPECT_EQ(Call("POST", "/admin/sign-script?expiry=x", "doc").status, 400);
}

TEST_F(AdminApiTest, ResetForgetsEverything) {
  state_.commands.Push("c");
  state_.store.componentConfigs = "[1]";
  // Added directly, so Reset has a command, a config and a fault to clear.
  state_.faults.Add(Fault{"", "/", 500, "", 0, false, 1, ""});
  CallJson("POST", "/admin/reset");
  EXPECT_EQ(state_.commands.pending(), 0u);
  // Reset restores componentConfigs to "[]", not to an empty string.
  EXPECT_EQ(state_.store.componentConfigs, "[]");
  EXPECT_TRUE(state_.faults.all().empty());
  // An unknown admin path answers 404.
  EXPECT_EQ(Call("GET", "/admin/nothing").status, 404);
}

}  // namespace
}  // namespace platform_sim
