// Runs the simulator on loopback with ephemeral ports and talks to it over real TLS with libcurl.
#include "tools/platform_sim/server.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/clock.h"
#include "common/util/gzip.h"
#include "common/util/hex.h"
#include "testing/temp_dir.h"
#include "tools/platform_sim/pki.h"
#include "tools/platform_sim/sim_test_util.h"

namespace platform_sim {
namespace {

using nlohmann::json;
using test::kClientId;

// Both names are in config.hosts, so the server certificate covers them; Https maps them to
// loopback, so no DNS is involved.
constexpr char kApi[] = "us1.api.orvane.example";
constexpr char kStorageHost[] = "us1.storage.orvane.example";

struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl write callback: appends each chunk to the string given as WRITEDATA and returns the full
// byte count; returning less would make curl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class SimServerTest : public ::testing::Test {
 protected:
  ~SimServerTest() noexcept override {}
  // libcurl's global setup runs once for the suite, before any easy handle is created.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  // The authority is created in the state folder before the server starts, so the host credentials
  // written from it match what the server later loads from that folder.
  void SetUp() override {
    auto pki = Pki::LoadOrCreate(dir_.path() / "state");
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    ASSERT_TRUE(WriteHostCreds(*pki, dir_.path() / "host", "test-host").ok());
    auto id = LoadHostIdentity(dir_.path() / "host");
    ASSERT_TRUE(id.ok());
    identity_ = *id;

    ServerConfig config;
    config.stateDir = dir_.path() / "state";
    config.listen = "127.0.0.1:0";
    config.admin = "127.0.0.1:0";
    config.clientId = kClientId;
    config.hostCredsDir = dir_.path() / "host";
    config.hosts = {kApi, kStorageHost};

    std::promise<std::optional<BoundPorts>> ready;
    auto readyFuture = ready.get_future();
    std::promise<kj::Own<kj::CrossThreadPromiseFulfiller<void>>> stopper;
    auto stopperFuture = stopper.get_future();
    // The server runs its own kj event loop on this thread; ready and stopper are captured by
    // reference, and SetUp waits on both futures before those locals go out of scope.
    server_ = std::thread([this, config, &ready, &stopper]() {
      auto io = kj::setupAsyncIo();
      auto stop = kj::newPromiseAndCrossThreadFulfiller<void>();
      // The stop fulfiller is handed out before RunServer starts, so TearDown can always end the
      // server.
      stopper.set_value(kj::mv(stop.fulfiller));
      bool announced = false;
      common::RealClock clock;
      serverStatus_ =
          RunServer(config, io, clock, kj::mv(stop.promise), [&ready, &announced](BoundPorts p) {
            announced = true;
            ready.set_value(p);
          });
      // If RunServer returned without calling onReady, the empty optional unblocks SetUp.
      // serverStatus_ is assigned before this, so SetUp can print its error.
      if (!announced) ready.set_value(std::nullopt);
    });
    // Waits for the stop handle first, then for the ports or for failure.
    stop_ = stopperFuture.get();
    auto ports = readyFuture.get();
    ASSERT_TRUE(ports.has_value()) << serverStatus_.error().message();
    ports_ = *ports;
  }

  void TearDown() override {
    // Fulfilling stop resolves the server's exclusiveJoin; join then waits for RunServer to return
    // before its status is checked.
    if (stop_) stop_->fulfill();
    if (server_.joinable()) server_.join();
    EXPECT_TRUE(serverStatus_.ok()) << serverStatus_.error().message();
  }

  // An HTTPS request to `host` (resolved to 127.0.0.1), trusting only the simulator's CA.
  HttpResult Https(const std::string& host, const std::string& method, const std::string& target,
                   const common::http::HeaderMap& headers, const std::string& body = "") {
    std::string resolve = fmt::format("{}:{}:127.0.0.1", host, ports_.api);
    curl_slist* resolveList = curl_slist_append(nullptr, resolve.c_str());
    std::string url = fmt::format("https://{}:{}{}", host, ports_.api, target);
    HttpResult r = Perform(url, method, headers, body, [&](CURL* c) {
      curl_easy_setopt(c, CURLOPT_RESOLVE, resolveList);
      curl_easy_setopt(c, CURLOPT_CAINFO, (dir_.path() / "state" / "ca.crt").c_str());
      // Clears the default CA folder so the simulator's ca.crt is the only trust anchor.
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    });
    curl_slist_free_all(resolveList);
    return r;
  }

  // Extra headers are set before SignLikeHost, so Event-Type and Event-Subtype enter the HMAC. The
  // Host header is removed because curl sends its own from the URL.
  HttpResult Signed(const std::string& method, const std::string& target,
                    const std::string& body = "",
                    std::initializer_list<std::pair<const char*, std::string>> extra = {}) {
    SimRequest r = test::MakeRequest(method, kApi, target, body);
    r.headers.Del("Host");
    for (const auto& [n, v] : extra) r.headers.Set(n, v);
    test::SignLikeHost(r, identity_);
    return Https(kApi, method, target, r.headers, body);
  }

  HttpResult Admin(const std::string& method, const std::string& target,
                   const std::string& body = "") {
    // Plain HTTP to the admin port, with no extra curl options.
    return Perform(fmt::format("http://127.0.0.1:{}{}", ports_.admin, target), method, {}, body,
                   [](CURL*) {});
  }

  template <typename Extra>
  HttpResult Perform(const std::string& url, const std::string& method,
                     const common::http::HeaderMap& headers, const std::string& body, Extra extra) {
    HttpResult r;
    CURL* c = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& [n, v] : headers.entries())
      list = curl_slist_append(list, (n + ": " + v).c_str());
    // No "Expect: 100-continue" round trip, no default content type.
    list = curl_slist_append(list, "Expect:");
    // A header with nothing after the colon tells curl to leave that header out.
    list = curl_slist_append(list, "Content-Type:");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // PUT and POST always get a body, even an empty one, and a GET with a body (the script fetch)
    // sends it too; the size is explicit so bodies containing zero bytes, such as gzip data, go
    // out whole.
    if (!body.empty() || method == "PUT" || method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    // Keeps curl from using signals for timeouts, which matters with several threads running.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy string makes curl ignore any proxy set in the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    extra(c);
    r.code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return r;
  }

  testing_support::TempDir dir_;
  HostIdentity identity_;
  BoundPorts ports_;
  std::thread server_;
  kj::Own<kj::CrossThreadPromiseFulfiller<void>> stop_;
  common::Status serverStatus_;
};

// The poll path carries kClientId, the same client ID SignLikeHost sets and the server is
// configured with.
const std::string kPollPath =
    std::string("/v1/forward/osquery/v3/_orgId_/") + kClientId + "/osquery/invocation";

TEST_F(SimServerTest, ServesSignedRequestsOverTls) {
  const std::string command = R"({"invocationID":"inv-1","command":{"cmdType":"query"}})";
  // The admin API accepts a queued command with 202.
  ASSERT_EQ(Admin("POST", "/admin/commands", command).status, 202);

  HttpResult poll = Signed("GET", kPollPath + "?waitTimeSeconds=5");
  ASSERT_EQ(poll.code, CURLE_OK) << curl_easy_strerror(poll.code);
  EXPECT_EQ(poll.status, 200);
  // The poll returns the queued document verbatim; the queue is then empty, so the next poll gets
  // 204 with no body.
  EXPECT_EQ(poll.body, command);

  HttpResult empty = Signed("GET", kPollPath);
  EXPECT_EQ(empty.status, 204);
  EXPECT_TRUE(empty.body.empty());

  const std::string result = R"({"invocationId":"inv-1"})";
  // The body goes up gzipped and is marked with Compression-Extension gz; the stored upload, read
  // back by its key, equals the original JSON.
  HttpResult up = Signed("PUT", "/webapi/v1/storage/results", common::util::GzipCompress(result),
                         {{"Compression-Extension", "gz"},
                          {"File-Extension", "json"},
                          {"Event-Type", "linux"},
                          {"Event-Subtype", "inv-1"}});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string key = json::parse(up.body)["key"];
  HttpResult stored = Admin("GET", "/admin/uploads/" + key);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, result);

  HttpResult status = Signed("PUT", "/webapi/v1/beacon/osquery", R"({"status":"COMPLETED"})",
                             {{"Type", "updateStatus"}, {"Invocation-ID", "inv-1"}});
  EXPECT_EQ(status.status, 202);
  EXPECT_EQ(json::parse(Admin("GET", "/admin/status-reports").body)[0]["invocationId"], "inv-1");

  // A GET with a JSON body, as the script fetch sends it.
  const std::string script = R"({"commands":["id"]})";
  ASSERT_EQ(Admin("POST", "/admin/scripts", script).status, 200);
  // A script is fetched by the hex SHA-256 of its text, sent as a JSON body on a GET.
  HttpResult fetched = Signed("GET", "/v1/forward/endpoint-script-execution-service-get-script",
                              json{{"scriptHash", common::util::HexEncode(Sha256(script))}}.dump(),
                              {{"Content-Type", "application/json"}});
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, script);

  // Unsigned: refused and recorded as such.
  HttpResult unsigned_ = Https(kApi, "GET", kPollPath, {});
  EXPECT_EQ(unsigned_.status, 401);
  json log = json::parse(Admin("GET", "/admin/requests").body);
  // Six requests reached the API port, in order: poll, empty poll, upload, status, script fetch
  // and unsigned poll. Admin calls are not in this log, so index 2 is the upload and index 5 the
  // refused poll.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[2]["body"], result);
  EXPECT_EQ(log[2]["bodyDecoded"], true);
  EXPECT_EQ(log[5]["verdict"], "rejected");
  EXPECT_EQ(log[5]["status"], 401);
}

TEST_F(SimServerTest, HeldWorkPollIsAnsweredWhenACommandIsQueued) {
  std::promise<HttpResult> answered;
  // This poll asks the server to hold it for up to 30 seconds.
  std::thread poller(
      [&]() { answered.set_value(Signed("GET", kPollPath + "?waitTimeSeconds=30")); });
  // Queue only once the poll is being held, so this exercises the wait rather than the queue.
  for (int i = 0; i < 2000; ++i) {
    if (json::parse(Admin("GET", "/admin/commands").body)["waiting"] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(json::parse(Admin("GET", "/admin/commands").body)["waiting"], 1);
  // Queuing a command must answer the held poll with that command.
  ASSERT_EQ(Admin("POST", "/admin/commands", R"({"invocationID":"late"})").status, 202);
  HttpResult r = answered.get_future().get();
  poller.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"invocationID":"late"})");
}

TEST_F(SimServerTest, CertificateCoversOnlyTheConfiguredNamesAndBadHandshakesDoNotHurt) {
  // A name outside config.hosts fails certificate verification in curl; the failed handshake
  // reaches ConnectionErrors and does not stop the server, as the next request shows.
  HttpResult wrongName = Https("us2.api.orvane.example", "GET", kPollPath, {});
  EXPECT_EQ(wrongName.code, CURLE_PEER_FAILED_VERIFICATION);

  common::http::HeaderMap h;
  h.Set("Client-ID", kClientId);
  // The storage host accepts this PUT with only a Client-ID header and no signature.
  HttpResult storage = Https(kStorageHost, "PUT", "/bucket/obj", h, "data");
  EXPECT_EQ(storage.code, CURLE_OK);
  EXPECT_EQ(storage.status, 200);
}

}  // namespace
}  // namespace platform_sim
