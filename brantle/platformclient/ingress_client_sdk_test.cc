#include "brantle/platformclient/ingress_client_sdk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <re2/re2.h>
#include <zlib.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "brantle/platformclient/communication_data.h"
#include "common/credentials/local_credential_loader.h"
#include "common/log/logger.h"
#include "common/settings.h"
#include "common/util/hex.h"
#include "testing/temp_dir.h"
#include "testing/test_credentials.h"

namespace brantle::platformclient {
namespace {

using common::Error;
using common::Result;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// ---------------------------------------------------------------------------------------------
// Doubles

class LogCapture final : public common::log::Writer {
 public:
  common::Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    // Strip the time stamp "YYYY/MM/DD HH:MM:SS.uuuuuu " and the line feed.
    std::string line(bytes.substr(27));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines_.push_back(line);
    return common::Status::Ok();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string all() {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The credentials of a test host: a random signing key and fingerprint, replaceable mid-test.
class FakeCredentials final : public common::credentials::CredentialLoader {
 public:
  FakeCredentials() { Rotate(); }
  void Rotate() {
    std::lock_guard lock(mu_);
    key_ = Random(32);
    fingerprint_ = Random(20);
  }
  void FailFingerprint(bool fail) {
    std::lock_guard lock(mu_);
    failFingerprint_ = fail;
  }
  Result<std::string> ReadFingerPrint() const override {
    std::lock_guard lock(mu_);
    if (failFingerprint_) return Error("open /x/ssl/client.crt: no such file");
    return fingerprint_;
  }
  Result<std::string> ReadHashedKey() const override {
    std::lock_guard lock(mu_);
    return key_;
  }
  std::string key() const {
    std::lock_guard lock(mu_);
    return key_;
  }
  std::string fingerprint() const {
    std::lock_guard lock(mu_);
    return fingerprint_;
  }

 private:
  static std::string Random(size_t n) {
    std::string s(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
    return s;
  }
  mutable std::mutex mu_;
  std::string key_;
  std::string fingerprint_;
  bool failFingerprint_ = false;
};

// Everything the fake transports saw, and the answers they give, in order.
struct Wire {
  struct Sent {
    HttpRequest request;
    TransportOptions options;  // of the transport that carried it
    int transportId = 0;
  };
  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<TransportOptions> built;  // one per transport the client asked for
  std::deque<Result<HttpResponse>> answers;
  std::function<void()> onSend;  // runs outside the lock, before answering

  void Answer(int code, std::string body = "", std::string status = "") {
    std::lock_guard lock(mu);
    HttpResponse r;
    r.statusCode = code;
    r.status = status.empty() ? std::to_string(code) + " Status" : status;
    r.proto = "HTTP/1.1";
    r.body = std::move(body);
    answers.emplace_back(std::move(r));
  }
  void Fail(std::string message) {
    std::lock_guard lock(mu);
    answers.emplace_back(Error(std::move(message)));
  }
  std::vector<Sent> Sends() {
    std::lock_guard lock(mu);
    return sent;
  }
  Sent Last() {
    std::lock_guard lock(mu);
    return sent.back();
  }
  std::vector<TransportOptions> Built() {
    std::lock_guard lock(mu);
    return built;
  }
};

class FakeTransport final : public HttpTransport {
 public:
  FakeTransport(Wire& wire, TransportOptions options, int id)
      : wire_(wire), options_(std::move(options)), id_(id) {}
  Result<HttpResponse> Send(const HttpRequest& request, std::stop_token) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(wire_.mu);
      wire_.sent.push_back({request, options_, id_});
      hook = wire_.onSend;
    }
    if (hook) hook();
    std::lock_guard lock(wire_.mu);
    if (wire_.answers.empty()) return Error("no answer scripted");
    auto a = std::move(wire_.answers.front());
    wire_.answers.pop_front();
    return a;
  }

 private:
  Wire& wire_;
  TransportOptions options_;
  int id_;
};

class IngressClientSDKTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::log::Default().SetOutput(logs_);
    heartbeat_ = {"", "ServerType_Direct", "us1"};
  }
  void TearDown() override {
    common::log::Default().SetOutput(std::make_shared<common::log::StderrWriter>());
  }

  std::unique_ptr<IngressClientSDK> MakeClient() {
    IngressClientSDKDeps deps;
    deps.credentialLoader = credentials_;
    deps.getLastSuccessfulCommunicationData = [this]() -> Result<CommunicationData> {
      std::lock_guard lock(hbMu_);
      if (heartbeatError_) return Error(*heartbeatError_);
      return heartbeat_;
    };
    deps.transportFactory = [this](const TransportOptions& options) {
      std::lock_guard lock(wire_.mu);
      wire_.built.push_back(options);
      return std::make_shared<FakeTransport>(wire_, options, static_cast<int>(wire_.built.size()));
    };
    deps.readClientID = [this] { return bootstrapClientID_; };
    return std::make_unique<IngressClientSDK>(std::move(deps));
  }

  void SetHeartbeat(CommunicationData data) {
    std::lock_guard lock(hbMu_);
    heartbeat_ = std::move(data);
    heartbeatError_.reset();
  }
  void FailHeartbeat(std::string message) {
    std::lock_guard lock(hbMu_);
    heartbeatError_ = std::move(message);
  }

  static std::string Host(const std::string& region) {
    return "https://" + region + ".api." + common::IngressDomain();
  }

  // The signature recomputed here from the key, independently of the signing code.
  std::string ExpectedAuthorization(const HttpRequest& r) {
    std::string msg = r.header.Get("Domain-ID") + r.header.Get("Message-ID") +
                      r.header.Get("Event-Type") + r.header.Get("Event-Subtype") + r.body;
    std::string key = credentials_->key();
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
    return "HmacSHA256 Signature=" +
           common::util::Base64Encode(std::string_view(reinterpret_cast<char*>(mac), len));
  }

  void ExpectSigned(const HttpRequest& r, const std::string& clientID) {
    EXPECT_EQ(r.header.Get("Domain-ID"), common::util::HexEncode(credentials_->fingerprint()));
    EXPECT_EQ(r.header.Get("Client-ID"), clientID);
    EXPECT_TRUE(
        RE2::FullMatch(r.header.Get("Message-ID"),
                       "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
        << r.header.Get("Message-ID");
    EXPECT_EQ(r.header.Get("Authorization"), ExpectedAuthorization(r));
    EXPECT_EQ(r.header.Get("Authorization").size(), 21u + 44u);
  }

  // Header names as they go on the wire.
  static std::vector<std::string> Names(const HttpRequest& r) {
    std::vector<std::string> names;
    for (const auto& [n, v] : r.header.entries()) names.push_back(n);
    return names;
  }

  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  std::shared_ptr<FakeCredentials> credentials_ = std::make_shared<FakeCredentials>();
  Wire wire_;
  std::mutex hbMu_;
  CommunicationData heartbeat_;
  std::optional<std::string> heartbeatError_;
  std::string bootstrapClientID_ = "0123456789abcdef0123456789abcdef";
  std::stop_source stop_;
};

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[4096];
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// ---------------------------------------------------------------------------------------------
// Forward API

TEST_F(IngressClientSDKTest, ForwardAPIUrlWithAndWithoutWaitTime) {
  auto sdk = MakeClient();
  wire_.Answer(204);
  wire_.Answer(204);
  wire_.Answer(204);
  ASSERT_TRUE(sdk->ConsumeRequestForwardAPI(stop_.get_token(), "osquery", "cid1", -1));
  ASSERT_TRUE(sdk->ConsumeRequestForwardAPI(stop_.get_token(), "osquery", "cid1", 0));
  ASSERT_TRUE(sdk->ConsumeRequestForwardAPI(stop_.get_token(), "osquery", "cid1", 20));
  auto sends = wire_.Sends();
  ASSERT_EQ(sends.size(), 3u);
  std::string base = Host("us1") + "/v1/forward/osquery/v3/_orgId_/cid1/osquery/invocation";
  EXPECT_EQ(sends[0].request.url, base);
  EXPECT_EQ(sends[1].request.url, base + "?waitTimeSeconds=0");
  EXPECT_EQ(sends[2].request.url, base + "?waitTimeSeconds=20");
  const HttpRequest& r = sends[0].request;
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header.Get("File-Extension"), "json");
  EXPECT_EQ(r.header.Get("Compression-Extension"), "gz");
  ExpectSigned(r, "cid1");
  // Go's canonical header names on the wire.
  EXPECT_THAT(Names(r), ElementsAre("File-Extension", "Compression-Extension", "Domain-Id",
                                    "Client-Id", "Message-Id", "Authorization"));
  // Nothing else signs: Domain-ID + Message-ID only.
  EXPECT_NE(sends[0].request.header.Get("Message-ID"), sends[1].request.header.Get("Message-ID"));
  EXPECT_NE(sends[0].request.header.Get("Authorization"),
            sends[1].request.header.Get("Authorization"));
}

TEST_F(IngressClientSDKTest, ForwardAPIStatusRules) {
  struct Case {
    int code;
    std::string body;
    bool ok;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{204, "", true, ""},
                                         {200, R"({"cmdType":"x"})", true, R"({"cmdType":"x"})"},
                                         {202, "", true, ""},
                                         {299, "late", true, "late"},
                                         {500, "oops", false, ""},
                                         {503, "", false, ""},
                                         {404, "", false, ""},
                                         {302, "", false, ""}}) {
    SCOPED_TRACE(c.code);
    auto sdk = MakeClient();
    wire_.Answer(c.code, c.body);
    auto got = sdk->ConsumeRequestForwardAPI(stop_.get_token(), "osquery", "cid", 5);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
      EXPECT_THAT(logs_->lines(), Contains("Done ForwardAPI"));
      if (c.code == 204) {
        EXPECT_THAT(logs_->lines(), Not(Contains("ConsumeRequestEx done")));
      } else {
        EXPECT_THAT(logs_->lines(), Contains("ConsumeRequestEx done"));
      }
    } else {
      EXPECT_THAT(got.error().message(),
                  StartsWith("ForwardAPI response.StatusCode is: " + std::to_string(c.code) +
                             "request was: &{Method:GET URL:" + Host("us1")));
      EXPECT_THAT(got.error().message(),
                  HasSubstr("response was: &{Status:" + std::to_string(c.code)));
      // The signature stays out of the text.
      EXPECT_THAT(got.error().message(), HasSubstr("Authorization:[<hidden>]"));
      EXPECT_THAT(logs_->lines(), Contains(got.error().message()));
    }
  }
}

TEST_F(IngressClientSDKTest, ForwardAPITransportErrorIsLoggedAndReturned) {
  auto sdk = MakeClient();
  wire_.Fail("Get \"https://x\": connection refused");
  auto got = sdk->ConsumeRequestForwardAPI(stop_.get_token(), "osquery", "cid9", -1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Get \"https://x\": connection refused");
  auto lines = logs_->lines();
  EXPECT_THAT(lines, Contains("ForwardAPI http request failed. err: Get \"https://x\": connection "
                              "refused"));
  EXPECT_THAT(lines, Contains(StartsWith("request was: &{Method:GET")));
  EXPECT_THAT(lines, Contains("clientID: cid9"));
}

TEST_F(IngressClientSDKTest, ForwardAPIWithURLSendsGivenRequestAndCountsTwice) {
  auto sdk = MakeClient();
  wire_.Answer(204, "");
  auto got = sdk->ConsumeRequestForwardAPIWithURL(
      stop_.get_token(), "/v1/forward/endpoint-script-execution-service-get-script", "cid", "PUT",
      R"({"hash":"ab"})", {{"content-type", "application/json"}, {"x-custom", "1"}});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");
  auto r = wire_.Last().request;
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.url, Host("us1") + "/v1/forward/endpoint-script-execution-service-get-script");
  EXPECT_EQ(r.body, R"({"hash":"ab"})");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_THAT(Names(r), Contains("X-Custom"));
  EXPECT_EQ(r.header.Get("File-Extension"), "json");
  EXPECT_EQ(r.header.Get("Compression-Extension"), "gz");
  ExpectSigned(r, "cid");
  EXPECT_THAT(logs_->lines(), Contains("ConsumeRequestForwardAPIWithURL done"));
  EXPECT_EQ(sdk->GetAndResetHttpRequestCount(), 2);

  wire_.Answer(502, "bad gateway");
  auto bad = sdk->ConsumeRequestForwardAPIWithURL(stop_.get_token(), "/v1/forward/x", "cid", "GET",
                                                  "", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("ForwardAPI response.StatusCode is: 502request "
                                                "was: "));
}

TEST_F(IngressClientSDKTest, BadMethodIsNotSent) {
  auto sdk = MakeClient();
  auto got = sdk->ConsumeRequestForwardAPIWithURL(stop_.get_token(), "/v1/forward/x", "cid",
                                                  "BAD METHOD", "ab", {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "net/http: invalid method \"BAD METHOD\"");
  EXPECT_THAT(wire_.Sends(), IsEmpty());
  EXPECT_THAT(logs_->lines(), Contains("Request failed to be created."));
  EXPECT_THAT(logs_->lines(), Contains("method:BAD METHOD"));
  EXPECT_THAT(logs_->lines(), Contains("apiURL:" + Host("us1") + "/v1/forward/x"));
  EXPECT_THAT(logs_->lines(), Contains("payload:[97 98]"));
}

TEST_F(IngressClientSDKTest, HeaderValuesWithLineBreaksOrNulAreNotSent) {
  using namespace std::string_literals;
  struct Case {
    std::string invocationType, invocationID, filename, header;
  } cases[] = {
      {"run-script", "inv\r\nX-Injected: 1", "", "Event-Subtype"},
      {"run\nscript", "inv-1", "", "Event-Type"},
      {"run-script", "inv-1", "out\0.txt"s, "Event-Filename"},
      {"run-script", "inv-1", "out\r.txt", "Event-Filename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto sdk = MakeClient();
    auto got = sdk->UploadToS3(stop_.get_token(), "inv-1/result.zip", "cid", c.invocationType,
                               c.invocationID, c.filename, "zipbytes", "zip", false);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "net/http: invalid header field value for \"" + c.header + "\"");
    EXPECT_THAT(wire_.Sends(), IsEmpty());
    EXPECT_THAT(logs_->lines(), Contains("Request failed to be created."));
  }
}

TEST_F(IngressClientSDKTest, RequestCountingRules) {
  auto sdk = MakeClient();
  EXPECT_EQ(sdk->GetAndResetHttpRequestCount(), 0);
  for (int i = 0; i < 3; ++i) wire_.Answer(200, R"({"bucket":"b"})");
  wire_.Answer(200, "x");
  ASSERT_TRUE(sdk->SendMetrics(stop_.get_token(), "{}"));
  sdk->ReportInvocationStatus(stop_.get_token(), "m", "s", "cid", "inv", std::nullopt);
  ASSERT_TRUE(sdk->UploadDataToS3(stop_.get_token(), "d", "cid", "t", "i", "data", "zip", false));
  ASSERT_TRUE(sdk->ConsumeRequestForwardAPIWithURL(stop_.get_token(), "/v1/forward/s", "cid", "GET",
                                                   "", {}));
  EXPECT_EQ(sdk->GetAndResetHttpRequestCount(), 5);
  EXPECT_EQ(sdk->GetAndResetHttpRequestCount(), 0);
  // A failed send still counts: the request went out.
  wire_.Fail("refused");
  EXPECT_FALSE(sdk->SendMetrics(stop_.get_token(), "{}"));
  EXPECT_EQ(sdk->GetAndResetHttpRequestCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// Configuration beacon

TEST_F(IngressClientSDKTest, ComponentConfigBeaconPayloadAndHeaders) {
  auto sdk = MakeClient();
  wire_.Answer(200, R"([{"config":"{\"a\":1}","component":"Ostrel"},{"Component":"bastil"}])");
  auto got = sdk->GetComponentConfig(stop_.get_token(), "cid",
                                     {{"\xff\x01", "zeta", "content not sent"},
                                      {"\x0a\xbc", "Alpha", ""},
                                      {std::string(1, '\0'), "a<b", ""}},
                                     "pelorin");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Config, R"({"a":1})");
  EXPECT_EQ((*got)[0].ComponentName, "Ostrel");
  EXPECT_EQ((*got)[1].Config, "");
  EXPECT_EQ((*got)[1].ComponentName, "bastil");
  auto r = wire_.Last().request;
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.url, Host("us1") + "/webapi/v1/beacon/pelorin");
  EXPECT_EQ(r.body, R"({"clientId":"cid","configurationChecksumForComponent":)"
                    R"({"Alpha":"0abc","a\u003cb":"00","zeta":"ff01"}})");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.header.Get("Type"), "config");
  EXPECT_EQ(r.header.Get("File-Extension"), "json");
  EXPECT_EQ(r.header.Get("Compression-Extension"), "gz");
  ExpectSigned(r, "cid");
  EXPECT_THAT(logs_->lines(), Contains("Done sendBeacon"));
}

TEST_F(IngressClientSDKTest, ComponentConfigAnswers) {
  struct Case {
    std::string body;
    bool ok;
    size_t count;
  };
  for (const Case& c : std::vector<Case>{{"", true, 0},
                                         {"null", true, 0},
                                         {"[]", true, 0},
                                         {"{}", false, 0},
                                         {"[{\"config\":5}]", false, 0},
                                         {"not json", false, 0}}) {
    SCOPED_TRACE(c.body);
    auto sdk = MakeClient();
    wire_.Answer(200, c.body);
    auto got = sdk->GetComponentConfig(stop_.get_token(), "cid", {}, "pelorin");
    EXPECT_EQ(wire_.Last().request.body,
              R"({"clientId":"cid","configurationChecksumForComponent":{}})");
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->size(), c.count);
    }
  }
}

TEST_F(IngressClientSDKTest, ComponentConfigBeaconFailures) {
  auto sdk = MakeClient();
  wire_.Answer(500, "x");
  auto got = sdk->GetComponentConfig(stop_.get_token(), "cid", {}, "pelorin");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(),
              StartsWith("sendBeacon: HTTP status code is: 500 request was: &{Method:PUT"));
  EXPECT_THAT(got.error().message(), HasSubstr(" response was: &{Status:500"));
  wire_.Fail("boom");
  got = sdk->GetComponentConfig(stop_.get_token(), "cid7", {}, "pelorin");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "boom");
  EXPECT_THAT(logs_->lines(), Contains("beacon http request failed. err: boom"));
  EXPECT_THAT(logs_->lines(), Contains("clientID: cid7"));
}

TEST_F(IngressClientSDKTest, DebugMessagesOnlyWhenEnabled) {
  auto sdk = MakeClient();
  wire_.Answer(200, "[]");
  ASSERT_TRUE(sdk->GetComponentConfig(stop_.get_token(), "cid", {}, "pelorin"));
  EXPECT_THAT(logs_->all(), Not(HasSubstr("[DEBUG]")));
  sdk->SetDebugEnabled(true);
  wire_.Answer(200, "[]");
  ASSERT_TRUE(sdk->GetComponentConfig(stop_.get_token(), "cid", {}, "pelorin"));
  auto lines = logs_->lines();
  EXPECT_THAT(lines, Contains("[DEBUG] IngressSDK: GetComponentConfig(): will send payload: "
                              R"({"clientId":"cid","configurationChecksumForComponent":{}}.)"));
  EXPECT_THAT(lines, Contains("[DEBUG] IngressSDK: sendBeacon(): beacon http request success."));
  EXPECT_THAT(lines, Contains("[DEBUG] IngressSDK: sendBeacon(): HTTP status code is: 200"));
  EXPECT_THAT(
      lines,
      Contains("[DEBUG] IngressSDK: GetComponentConfig(): deserialized response: [] to: []."));
}

// ---------------------------------------------------------------------------------------------
// Status reports

TEST_F(IngressClientSDKTest, StatusReportBody) {
  auto sdk = MakeClient();
  wire_.Answer(200);
  wire_.Answer(202);
  sdk->ReportInvocationStatus(stop_.get_token(), "PENDING-on-prem-execution", "RECEIVED", "cid",
                              "inv-1", std::nullopt);
  sdk->ReportInvocationStatus(stop_.get_token(), "a<b", "COMPLETED", "cid", "inv-2",
                              std::vector<StorageResponse>{{"u1", "k1", "b1"}, {"u2", "k2", "b2"}});
  auto sends = wire_.Sends();
  ASSERT_EQ(sends.size(), 2u);
  const HttpRequest& first = sends[0].request;
  EXPECT_EQ(first.method, "PUT");
  EXPECT_EQ(first.url, Host("us1") + "/webapi/v1/beacon/osquery");
  EXPECT_EQ(first.body,
            R"({"message":"PENDING-on-prem-execution","status":"RECEIVED","uploads":null})");
  EXPECT_EQ(first.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(first.header.Get("Type"), "updateStatus");
  EXPECT_EQ(first.header.Get("Invocation-ID"), "inv-1");
  EXPECT_THAT(Names(first), Contains("Invocation-Id"));
  EXPECT_TRUE(first.discardBody);  // the platform's answer is not kept, whatever its size
  EXPECT_EQ(first.header.Get("File-Extension"), "json");
  EXPECT_EQ(first.header.Get("Compression-Extension"), "gz");
  ExpectSigned(first, "cid");
  EXPECT_EQ(
      sends[1].request.body,
      R"({"message":"a\u003cb","status":"COMPLETED","uploads":[)"
      R"({"uploadId":"u1","key":"k1","bucket":"b1"},{"uploadId":"u2","key":"k2","bucket":"b2"}]})");
  EXPECT_THAT(logs_->lines(), Contains(StartsWith("ReportInvocationStatus sent for inv-1. and got "
                                                  "this response: \n&{Status:200")));
}

TEST_F(IngressClientSDKTest, StatusReportFailuresAreLogged) {
  auto sdk = MakeClient();
  wire_.Answer(503, "busy");
  sdk->ReportInvocationStatus(stop_.get_token(), "m", "COMPLETED", "cid", "inv", std::nullopt);
  auto lines = logs_->lines();
  EXPECT_THAT(lines, Contains("Error reporting status. Response.StatusCode is: 503"));
  EXPECT_THAT(lines, Contains(StartsWith("request was: &{Method:PUT")));
  EXPECT_THAT(lines, Contains(StartsWith("response was: &{Status:503")));

  wire_.Fail("timeout");
  sdk->ReportInvocationStatus(stop_.get_token(), "m", "COMPLETED", "cid", "inv", std::nullopt);
  EXPECT_THAT(logs_->lines(), Contains("ReportInvocationStatus failed. err: timeout"));

  credentials_->FailFingerprint(true);
  sdk->ReportInvocationStatus(stop_.get_token(), "m", "ERROR", "cid", "inv9", std::nullopt);
  EXPECT_THAT(logs_->lines(),
              Contains("Error in buildHttpObjects: clientID:cid, invocationID:inv9, "
                       "\nmessage:m, \nstatus:ERROR, \nError:open "
                       "/x/ssl/client.crt: no such file"));
  EXPECT_EQ(wire_.Sends().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Storage uploads

TEST_F(IngressClientSDKTest, UploadHeadersAndStatusRules) {
  struct Case {
    int code;
    std::string body;
    std::string error;  // empty: success
  };
  for (const Case& c : std::vector<Case>{
           {200, R"({"uploadId":"u","key":"k","bucket":"b","extra":1})", ""},
           {201, R"({"uploadId":"u","key":"k","bucket":"b"})",
            "UploadDataToS3 response.StatusCode is: 201response was: &{Status:201"},
           {204, "", "UploadDataToS3 response.StatusCode is: 204response was: "},
           {500, "", "UploadDataToS3 response.StatusCode is: 500response was: "},
           {200, R"({"uploadId":"u","key":"k"})", "failed to get bucket name from response"},
           {200, "", "invalid JSON"},
       }) {
    SCOPED_TRACE(c.code);
    auto sdk = MakeClient();
    wire_.Answer(c.code, c.body, c.code == 200 ? "200 OK" : "");
    auto got = sdk->UploadDataToS3(stop_.get_token(), "inv-1/result.zip", "cid", "run-script",
                                   "inv-1", "zipbytes", "zip", false);
    auto r = wire_.Last().request;
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.url, Host("us1") + "/webapi/v1/storage/inv-1/result.zip");
    EXPECT_EQ(r.body, "zipbytes");
    EXPECT_EQ(r.header.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header.Get("Event-Type"), "run-script");
    EXPECT_EQ(r.header.Get("Event-Subtype"), "inv-1");
    EXPECT_EQ(r.header.Get("File-Extension"), "zip");
    EXPECT_FALSE(r.header.Has("Compression-Extension"));
    EXPECT_FALSE(r.header.Has("Event-Filename"));
    ExpectSigned(r, "cid");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, (StorageResponse{"u", "k", "b"}));
      EXPECT_THAT(logs_->lines(), Contains("response Status: 200 OK"));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().message(), StartsWith(c.error));
      if (c.code == 200) {
        EXPECT_THAT(logs_->lines(),
                    Contains(StartsWith("getStorageResponse failed. err: " + c.error)));
      } else {
        EXPECT_THAT(logs_->lines(), Contains(got.error().message()));
      }
    }
  }
}

TEST_F(IngressClientSDKTest, CompressedUploadIsSignedOverCompressedBytes) {
  auto sdk = MakeClient();
  wire_.Answer(200, R"({"uploadId":"u","key":"k","bucket":"b"})");
  std::string data(10000, 'a');
  auto got = sdk->UploadToS3(stop_.get_token(), "dest", "cid", "osquery", "inv-2", "out.json", data,
                             "json", true);
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto r = wire_.Last().request;
  EXPECT_LT(r.body.size(), data.size());
  EXPECT_TRUE(Gunzip(r.body) == data);
  EXPECT_EQ(r.body, *IngressClientSDK::CompressData(data));
  EXPECT_EQ(r.header.Get("Compression-Extension"), "gz");
  EXPECT_EQ(r.header.Get("File-Extension"), "json");
  EXPECT_EQ(r.header.Get("Event-Filename"), "out.json");
  ExpectSigned(r, "cid");  // over the compressed body
}

TEST_F(IngressClientSDKTest, FileUploadStreamsTheFileAndSignsItsBytes) {
  auto sdk = MakeClient();
  wire_.Answer(200, R"({"uploadId":"u","key":"k","bucket":"b"})");
  testing_support::TempDir dir;
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  const std::string path = dir.WriteFile("upload.zip", data).string();
  auto got =
      sdk->UploadFileToS3(stop_.get_token(), "dest", "cid", "fetch-files", "inv-3", path, "zip");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (StorageResponse{"u", "k", "b"}));
  HttpRequest r = wire_.Last().request;
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.url, Host("us1") + "/webapi/v1/storage/dest");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.bodyFile, path);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header.Get("Event-Type"), "fetch-files");
  EXPECT_EQ(r.header.Get("Event-Subtype"), "inv-3");
  EXPECT_EQ(r.header.Get("File-Extension"), "zip");
  EXPECT_FALSE(r.header.Has("Compression-Extension"));
  r.body = data;  // what goes on the wire
  ExpectSigned(r, "cid");
  EXPECT_FALSE(
      sdk->UploadFileToS3(stop_.get_token(), "dest", "cid", "t", "i", "/nonexistent", "zip").ok());
}

TEST_F(IngressClientSDKTest, AFileUploadBegunAheadSignsTheBodyAsItIsHandedOver) {
  auto sdk = MakeClient();
  wire_.Answer(200, R"({"uploadId":"u","key":"k","bucket":"b"})");
  auto upload = sdk->BeginFileUpload({"dest", "cid", "fetch-files", "inv-4", "zip"});
  ASSERT_TRUE(upload.ok()) << upload.error().message();
  EXPECT_THAT(wire_.Sends(), IsEmpty());
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // Handed over in uneven parts, as the archive writer flushes.
  for (size_t at = 0, part = 1; at < data.size(); at += part, part = part * 3 + 1) {
    (*upload)->AddBody(std::string_view(data).substr(at, part));
  }
  testing_support::TempDir dir;
  const std::string path = dir.WriteFile("upload.zip", data).string();
  auto got = (*upload)->Send(stop_.get_token(), path);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (StorageResponse{"u", "k", "b"}));
  HttpRequest r = wire_.Last().request;
  EXPECT_EQ(r.url, Host("us1") + "/webapi/v1/storage/dest");
  EXPECT_EQ(r.bodyFile, path);
  EXPECT_EQ(r.header.Get("Event-Subtype"), "inv-4");
  r.body = data;
  ExpectSigned(r, "cid");

  auto refused = sdk->BeginFileUpload({"dest", "", "fetch-files", "inv-5", "zip"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "clientID is empty, won't upload to S3");
}

TEST_F(IngressClientSDKTest, UploadRefusedWithoutClientID) {
  auto sdk = MakeClient();
  auto got = sdk->UploadDataToS3(stop_.get_token(), "d", "", "t", "i", "x", "zip", true);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "clientID is empty, won't upload to S3");
  EXPECT_THAT(wire_.Sends(), IsEmpty());
  EXPECT_EQ(sdk->GetAndResetHttpRequestCount(), 0);
}

TEST_F(IngressClientSDKTest, UploadTransportError) {
  auto sdk = MakeClient();
  wire_.Fail("Put \"x\": context canceled");
  auto got = sdk->UploadDataToS3(stop_.get_token(), "d", "cid", "t", "i", "x", "zip", false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Put \"x\": context canceled");
  EXPECT_THAT(logs_->lines(), Contains("UploadDataToS3 failed. err: Put \"x\": context canceled"));
}

TEST_F(IngressClientSDKTest, CompressDataIsGzip) {
  std::string gz = *IngressClientSDK::CompressData("hello");
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(Gunzip(gz), "hello");
  EXPECT_EQ(Gunzip(*IngressClientSDK::CompressData("")), "");
}

// ---------------------------------------------------------------------------------------------
// Metrics

TEST_F(IngressClientSDKTest, MetricsRequest) {
  auto sdk = MakeClient();
  wire_.Answer(202);
  ASSERT_TRUE(sdk->SendMetrics(stop_.get_token(), R"({"time":1})"));
  auto r = wire_.Last().request;
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.url, Host("us1") + "/webapi/v1/beacon/pelorin");
  EXPECT_EQ(r.body, R"({"time":1})");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.header.Get("Type"), "metrics");
  EXPECT_FALSE(r.header.Has("File-Extension"));
  EXPECT_FALSE(r.header.Has("Compression-Extension"));
  ExpectSigned(r, bootstrapClientID_);

  bootstrapClientID_ = "";  // bootstrap.cfg unreadable: sent all the same, with an empty ID
  wire_.Answer(500, "nope");
  auto st = sdk->SendMetrics(stop_.get_token(), "{}");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(),
              StartsWith("Error sending metrics. response.StatusCode is: 500response was: "));
  EXPECT_EQ(wire_.Last().request.header.Get("Client-ID"), "");
  wire_.Fail("refused");
  st = sdk->SendMetrics(stop_.get_token(), "{}");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(logs_->lines(), Contains("SendMetrics failed. err: refused"));
}

// ---------------------------------------------------------------------------------------------
// Heartbeat data, region and proxy

TEST_F(IngressClientSDKTest, RegionChangeTakesEffectOneRequestLater) {
  auto sdk = MakeClient();
  ASSERT_EQ(wire_.Built().size(), 2u);  // the initial direct transport, then the heartbeat's
  for (int i = 0; i < 4; ++i) wire_.Answer(200);
  ASSERT_TRUE(sdk->SendMetrics(stop_.get_token(), "{}"));
  SetHeartbeat({"", "ServerType_Direct", "eu2"});
  ASSERT_TRUE(sdk->SendMetrics(stop_.get_token(), "{}"));
  ASSERT_TRUE(sdk->SendMetrics(stop_.get_token(), "{}"));
  SetHeartbeat({"", "ServerType_Direct", "eu2"});  // same content again
  ASSERT_TRUE(sdk->SendMetrics(stop_.get_token(), "{}"));
  auto sends = wire_.Sends();
  EXPECT_THAT(sends[0].request.url, StartsWith(Host("us1")));
  EXPECT_THAT(sends[1].request.url, StartsWith(Host("us1")));
  EXPECT_THAT(sends[2].request.url, StartsWith(Host("eu2")));
  EXPECT_THAT(sends[3].request.url, StartsWith(Host("eu2")));
  EXPECT_EQ(sends[0].transportId, 2);
  EXPECT_EQ(sends[1].transportId, 3);  // the rebuilt transport carries the switching request
  EXPECT_EQ(sends[3].transportId, 3);
  EXPECT_EQ(wire_.Built().size(), 3u);
  EXPECT_EQ(sdk->lastSuccessfulCommunicationData().Region, "eu2");
}

TEST_F(IngressClientSDKTest, ProxyChoice) {
  struct Case {
    std::string url;
    std::string serverType;
    std::optional<ProxySettings> want;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"http://proxy.lan:3128", "ProxyServer_TypeProxy", ProxySettings{"http://proxy.lan:3128/"},
       "Creating Default Transport for ProxyServer_TypeProxy with proxy: http://proxy.lan:3128"},
      {"http://bob:p%40ss@proxy.lan:3128", "ProxyServer_TypeCollector",
       ProxySettings{"http://proxy.lan:3128/", true, "bob", "p@ss"},
       "Creating Default Transport for ProxyServer_TypeCollector with proxy: "
       "http://bob:xxxxx@proxy.lan:3128"},
      {"http://bob@proxy.lan:8080", "ProxyServer_TypeProxy",
       ProxySettings{"http://proxy.lan:8080/", true, "bob", ""},
       "Creating Default Transport for ProxyServer_TypeProxy with proxy: "
       "http://bob@proxy.lan:8080"},
      {"", "ProxyServer_TypeProxy", std::nullopt,
       "Creating Default Transport for ProxyServer_TypeProxy without proxy"},
      {"http://proxy.lan:3128", "ProxyServer_typeproxy", std::nullopt,
       "Creating Default Transport for ProxyServer_typeproxy without proxy"},
      {"http://proxy.lan:3128", "DirectConnection", std::nullopt,
       "Creating Default Transport for DirectConnection without proxy"},
      {"http://[::1", "ProxyServer_TypeProxy", std::nullopt,
       "Not updating proxy; failed to parse the url: http://[::1 with error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.serverType);
    SetHeartbeat({c.url, c.serverType, "us1"});
    auto sdk = MakeClient();
    EXPECT_EQ(wire_.Built().back().proxy, c.want);
    EXPECT_THAT(logs_->lines(), Contains(StartsWith(c.log)));
    EXPECT_THAT(logs_->all(), Not(HasSubstr("p%40ss")));
    EXPECT_THAT(logs_->all(), Not(HasSubstr("p@ss")));
    wire_.Answer(200);
    ASSERT_TRUE(sdk->SendMetrics(stop_.get_token(), "{}"));
    EXPECT_EQ(wire_.Last().options.proxy, c.want);
  }
  EXPECT_THAT(logs_->lines(), Contains("Updating IngressSDK client communication data"));
}

TEST_F(IngressClientSDKTest, HeartbeatFailures) {
  FailHeartbeat("open /b/last_successful_heartbeat_info.json: No such file or directory");
  auto sdk = MakeClient();
  EXPECT_THAT(logs_->lines(),
              Contains("error updating client. err: failed to get communication data. err: open "
                       "/b/last_successful_heartbeat_info.json: No such file or directory"));
  // No region yet: nothing can be addressed.
  auto got = sdk->ConsumeRequestForwardAPI(stop_.get_token(), "osquery", "cid", -1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to get ingress server name due to empty region");
  auto host = sdk->GetIngressServerName();
  ASSERT_FALSE(host.ok());

  // The file appears: the region is picked up on demand.
  SetHeartbeat({"", "", "ap1"});
  host = sdk->GetIngressServerName();
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(*host, Host("ap1"));
  EXPECT_THAT(logs_->lines(),
              Contains("Successfully updated the region in GetIngressServerName(): ap1"));

  // It goes away again: the stored region names the host, the update before sending fails.
  FailHeartbeat("boom");
  sdk->SetDebugEnabled(true);
  got = sdk->ConsumeRequestForwardAPI(stop_.get_token(), "osquery", "cid", -1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "error updating client. err: failed to get communication data. err: boom");
  EXPECT_THAT(logs_->lines(), Contains("[DEBUG] error updating client. err: failed to get "
                                       "communication data. err: boom"));
  auto up = sdk->UploadDataToS3(stop_.get_token(), "d", "cid", "t", "i", "x", "zip", false);
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message(),
            "error updating client. err: failed to get communication data. err: boom");
  sdk->ReportInvocationStatus(stop_.get_token(), "m", "s", "cid", "i", std::nullopt);
  EXPECT_THAT(logs_->lines(), Contains("error updating client. err: failed to get communication "
                                       "data. err: boom"));
  EXPECT_THAT(wire_.Sends(), IsEmpty());
}

TEST_F(IngressClientSDKTest, EmptyRegionInHeartbeat) {
  SetHeartbeat({"", "", ""});
  auto sdk = MakeClient();
  EXPECT_EQ(wire_.Built().size(), 1u);  // equal to the empty start value: nothing rebuilt
  auto st = sdk->SendMetrics(stop_.get_token(), "{}");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to get ingress server name due to empty region");
  EXPECT_THAT(logs_->lines(), Contains("failed to get ingress server name due to empty region"));
}

TEST_F(IngressClientSDKTest, UnreadableFingerprintSendsNothing) {
  auto sdk = MakeClient();
  credentials_->FailFingerprint(true);
  auto got = sdk->ConsumeRequestForwardAPI(stop_.get_token(), "osquery", "cid", -1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "open /x/ssl/client.crt: no such file");
  EXPECT_THAT(logs_->lines(),
              Contains("Failed to get credentials. err: open /x/ssl/client.crt: no such file"));
  EXPECT_THAT(wire_.Sends(), IsEmpty());
}

TEST_F(IngressClientSDKTest, NewKeyChangesTheNextSignature) {
  auto sdk = MakeClient();
  wire_.Answer(200);
  wire_.Answer(200);
  ASSERT_TRUE(sdk->SendMetrics(stop_.get_token(), "{}"));
  ExpectSigned(wire_.Last().request, bootstrapClientID_);
  credentials_->Rotate();
  ASSERT_TRUE(sdk->SendMetrics(stop_.get_token(), "{}"));
  ExpectSigned(wire_.Last().request, bootstrapClientID_);
}

TEST_F(IngressClientSDKTest, SignsWithTheHostKeyFiles) {
  testing_support::TempDir dir;
  auto creds = testing_support::WriteHostCredentials(dir.path() / "ssl");
  IngressClientSDKDeps deps;
  deps.credentialLoader =
      std::make_shared<common::credentials::LocalCredentialLoader>((dir.path() / "ssl").string());
  deps.getLastSuccessfulCommunicationData = [] {
    return Result<CommunicationData>(CommunicationData{"", "", "us1"});
  };
  deps.transportFactory = [this](const TransportOptions& o) {
    return std::make_shared<FakeTransport>(wire_, o, 1);
  };
  deps.readClientID = [] { return std::string("cid"); };
  IngressClientSDK sdk(std::move(deps));
  wire_.Answer(200);
  ASSERT_TRUE(sdk.SendMetrics(stop_.get_token(), "{\"a\":1}"));
  auto r = wire_.Last().request;
  unsigned char sha1[20];
  SHA1(reinterpret_cast<const unsigned char*>(creds.certDer.data()), creds.certDer.size(), sha1);
  EXPECT_EQ(r.header.Get("Domain-ID"),
            common::util::HexEncode(std::string_view(reinterpret_cast<char*>(sha1), 20)));
  unsigned char key[32];
  SHA256(reinterpret_cast<const unsigned char*>(creds.keyDer.data()), creds.keyDer.size(), key);
  std::string msg = r.header.Get("Domain-ID") + r.header.Get("Message-ID") + r.body;
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, 32, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac,
       &len);
  EXPECT_EQ(r.header.Get("Authorization"),
            "HmacSHA256 Signature=" +
                common::util::Base64Encode(std::string_view(reinterpret_cast<char*>(mac), len)));
}

TEST_F(IngressClientSDKTest, OtherOperationsRunBesideAForwardAPICall) {
  auto sdk = MakeClient();
  std::promise<void> inFlight;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  wire_.onSend = [&] {
    if (std::exchange(first, false)) {
      inFlight.set_value();
      released.wait();
    }
  };
  wire_.Answer(204);
  wire_.Answer(200);
  std::thread beacon([&] {
    EXPECT_TRUE(sdk->ConsumeRequestForwardAPI(stop_.get_token(), "osquery", "cid", 30).ok());
  });
  inFlight.get_future().wait();
  // The long poll is on the wire; a status report does not wait for it.
  sdk->ReportInvocationStatus(stop_.get_token(), "m", "RECEIVED", "cid", "inv", std::nullopt);
  EXPECT_EQ(wire_.Sends().size(), 2u);
  release.set_value();
  beacon.join();
}

// ---------------------------------------------------------------------------------------------
// Pure helpers

TEST(CanonicalHeaderKeyTest, MatchesGo) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("Client-ID"), "Client-Id");
  EXPECT_EQ(CanonicalHeaderKey("MESSAGE-ID"), "Message-Id");
  EXPECT_EQ(CanonicalHeaderKey("x-a-b"), "X-A-B");
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
}

TEST(RedactURLTest, HidesPasswords) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://u:secret@h:1", "http://u:xxxxx@h:1"},
      {"http://u@h:1", "http://u@h:1"},
      {"http://h:1/a", "http://h:1/a"},
      {"u:pw@h:1", "u:xxxxx@h:1"},
      {"http://u:@h:1", "http://u:xxxxx@h:1"},
      // Passwords that end the authority early for a URL parser.
      {"http://u:pa/ss@h:1", "http://u:xxxxx@h:1"},
      {"http://u:pa?ss@h:1/x", "http://u:xxxxx@h:1/x"},
      {"http://u:pa#ss@h:1", "http://u:xxxxx@h:1"},
      {"http://u:p@ss@h:1", "http://u:xxxxx@h:1"},
      {"http://u:a/b?c#d@e@h:1", "http://u:xxxxx@h:1"},
      // An '@' further on costs detail, never the password.
      {"http://u:pw@h:1/a@b", "http://u:xxxxx@b"},
      {"http://h:1/a@b", "http://h:xxxxx@b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
    EXPECT_EQ(RedactURL(c.in).find("pa"), std::string::npos) << c.in;
  }
}

TEST(ReadCommunicationDataTest, Decoding) {
  testing_support::TempDir dir;
  auto file = [&](const std::string& content) {
    return dir.WriteFile("hb.json", content).string();
  };
  auto got = ReadCommunicationData(
      file(R"({"url":"http://p:1","SERVERTYPE":"ProxyServer_TypeProxy","Region":"us1","x":2})"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (CommunicationData{"http://p:1", "ProxyServer_TypeProxy", "us1"}));
  got = ReadCommunicationData(file(R"({"Region":null})"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, CommunicationData{});
  EXPECT_FALSE(ReadCommunicationData(file(R"({"Region":5})")).ok());
  EXPECT_FALSE(ReadCommunicationData(file("[1]")).ok());
  EXPECT_FALSE(ReadCommunicationData(file("{")).ok());
  EXPECT_FALSE(ReadCommunicationData((dir.path() / "missing.json").string()).ok());
}

}  // namespace
}  // namespace brantle::platformclient
