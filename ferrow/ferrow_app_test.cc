#include "ferrow/ferrow_app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "testing/temp_dir.h"

namespace ferrow {
namespace {

namespace fs = std::filesystem;

constexpr const char* kApiUrl = "https://us.deployment.orvane.example/api/v1/get_agent_files";
constexpr const char* kBody =
    R"({"cafile.pem":"CA","client.crt":"CRT","client.key":"KEY","config.json":{"servers":{}}})";

struct Call {
  std::string url;
  HeaderList headers;
  std::chrono::seconds timeout;
  ClientSettings settings;
};

// Answers by URL; a URL without an answer is a transport error.
class FakeNet {
 public:
  std::map<std::string, HttpResponse> answers;
  std::vector<Call> calls;

  HttpClientFactory Factory() {
    return [this](const ClientSettings& s) { return std::make_unique<Client>(this, s); };
  }

 private:
  class Client final : public HttpClient {
   public:
    Client(FakeNet* net, ClientSettings s) : net_(net), settings_(std::move(s)) {}
    common::Result<HttpResponse> Get(const std::string& url, const HeaderList& headers,
                                     std::chrono::seconds timeout) override {
      net_->calls.push_back({url, headers, timeout, settings_});
      auto it = net_->answers.find(url);
      if (it == net_->answers.end()) return common::Error("dial tcp: connection refused");
      return it->second;
    }

   private:
    FakeNet* net_;
    ClientSettings settings_;
  };
};

HttpResponse Answer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.statusLine = "HTTP/1.1 " + std::to_string(status) + " X";
  r.body = std::move(body);
  r.tls = true;
  r.alpn = "h2";
  r.cipher = "TLS_AES_128_GCM_SHA256";
  r.tlsVersion = "TLS 1.3";
  return r;
}

class FerrowAppTest : public ::testing::Test {
 protected:
  FerrowAppTest() {
    env_.console = &console_;
    env_.log = [this](std::string_view l) { log_ += std::string(l) + "\n"; };
    env_.clients = net_.Factory();
    env_.randomInt = [this](int lo, int hi) {
      ranges_.emplace_back(lo, hi);
      return 7;
    };
    env_.getenv = [](const char* name) {
      return std::string(name) == "HTTPS_PROXY" ? "http://envuser:envsecret@p:1" : "";
    };
    env_.resolve = [](const std::string&) { return common::Result<std::string>("[127.0.0.1]"); };
    env_.domain = "orvane.example";
    options_.token = "us1:topsecret";
    options_.filepath = dir_.path().string();
  }

  int Run() { return RunFerrow(options_, env_); }
  bool HasFile(const std::string& name) const { return fs::exists(dir_.path() / name); }

  testing_support::TempDir dir_;
  FakeNet net_;
  std::ostringstream console_;
  std::string log_;
  std::vector<std::pair<int, int>> ranges_;
  FerrowEnvironment env_;
  FerrowOptions options_;
};

TEST_F(FerrowAppTest, WritesTheFourFilesAndPasses) {
  net_.answers[kApiUrl] = Answer(200, kBody);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(console_.str(), "Ferrow Passed                    [PASS]\n");
  EXPECT_EQ(dir_.ReadFile("cafile.pem"), "CA");
  EXPECT_EQ(dir_.ReadFile("client.crt"), "CRT");
  EXPECT_EQ(dir_.ReadFile("client.key"), "KEY");
  EXPECT_EQ(dir_.ReadFile("config.json"), "{\n  \"servers\": {}\n}");
  ASSERT_EQ(net_.calls.size(), 1u);
  EXPECT_EQ(net_.calls[0].headers, (HeaderList{{"token_id", "topsecret"},
                                               {"Content-Type", "application/json"},
                                               {"Cache-Control", "no-cache"}}));
  EXPECT_EQ(net_.calls[0].timeout, std::chrono::seconds(7));
  EXPECT_EQ(ranges_, (std::vector<std::pair<int, int>>{{1, 10}}));
  EXPECT_FALSE(net_.calls[0].settings.proxy.has_value());
  EXPECT_FALSE(net_.calls[0].settings.http11Only);
  // Where the secret went shows without `debug` too.
  EXPECT_NE(log_.find("Using endpoint: " + std::string(kApiUrl) + "\n"), std::string::npos) << log_;
}

TEST_F(FerrowAppTest, NoLineShowsASecret) {
  net_.answers[kApiUrl] = Answer(200, kBody);
  env_.getenv = [](const char* name) {
    return std::string(name) == "HTTPS_PROXY" ? "http://envuser:env/secret@p:1" : "";
  };
  // Credentials holding "/", "?" or "#" pass the option's check and must not show in part.
  for (const std::string proxy :
       {"http://puser:proxysecret@proxy:3128", "http://puser:proxy/secret@proxy:3128",
        "http://p/secretuser:pw@proxy:3128", "puser:se?cr#et@proxy:3128"}) {
    for (bool debug : {false, true}) {
      options_.debug = debug;
      options_.httpsProxy = proxy;
      log_.clear();
      console_.str("");
      EXPECT_EQ(Run(), 0) << proxy;
      EXPECT_EQ(log_.find("secret"), std::string::npos) << log_;
      EXPECT_EQ(log_.find("se?cr"), std::string::npos) << log_;
      EXPECT_EQ(console_.str().find("secret"), std::string::npos) << console_.str();
      EXPECT_NE(log_.find("Proxy in use: "), std::string::npos) << log_;
    }
  }
}

TEST_F(FerrowAppTest, DebugLinesShowMaskedValues) {
  net_.answers[kApiUrl] = Answer(200, kBody);
  options_.debug = true;
  options_.httpsProxy = "http://puser:proxysecret@proxy:3128";
  EXPECT_EQ(Run(), 0);
  EXPECT_NE(log_.find("Full token    : us1:xxxxx\n"), std::string::npos) << log_;
  EXPECT_NE(log_.find("HTTPS_PROXY (env): http://xxxxx@p:1\n"), std::string::npos) << log_;
  EXPECT_NE(log_.find("Proxy in use: http://xxxxx@proxy:3128"), std::string::npos) << log_;
  EXPECT_NE(
      log_.find("Proxy in use (detailed): scheme=\"http\", host=\"proxy:3128\" has_user=true"),
      std::string::npos);
  EXPECT_NE(log_.find("Using endpoint: " + std::string(kApiUrl)), std::string::npos);
  EXPECT_NE(log_.find("ferrow: DNS lookup for us.deployment.orvane.example returned: [127.0.0.1]"),
            std::string::npos);
  EXPECT_NE(log_.find("ferrow: TLS negotiated protocol = \"h2\""), std::string::npos);
  EXPECT_NE(log_.find("ferrow: TLS information = TLS_AES_128_GCM_SHA256, TLS 1.3"),
            std::string::npos);
  ASSERT_EQ(net_.calls.size(), 1u);
  ASSERT_TRUE(net_.calls[0].settings.proxy.has_value());
  EXPECT_EQ(net_.calls[0].settings.proxy->password, "proxysecret");
}

TEST_F(FerrowAppTest, CurlModeOffersOnlyHttp11) {
  net_.answers[kApiUrl] = Answer(200, kBody);
  options_.curlMode = true;
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(net_.calls[0].settings.http11Only);
  EXPECT_NE(log_.find("TLS NextProtos advertised: [http/1.1]"), std::string::npos);
}

TEST_F(FerrowAppTest, HttpErrorStatusEndsAtOnceWithTwelve) {
  net_.answers[kApiUrl] = Answer(404, "{}");
  EXPECT_EQ(Run(), 12);
  EXPECT_EQ(console_.str(), "Received an HTTP response code of: 404 [ERROR]\n");
  EXPECT_EQ(net_.calls.size(), 1u);
  EXPECT_FALSE(HasFile("client.key"));
}

TEST_F(FerrowAppTest, PartialAnswerTouchesNothing) {
  dir_.WriteFile("client.key", "old");
  net_.answers[kApiUrl] = Answer(200, R"({"cafile.pem":"CA"})");
  EXPECT_EQ(Run(), 11);
  EXPECT_EQ(console_.str().rfind("Unable to format and parse json:\n", 0), 0u) << console_.str();
  EXPECT_EQ(dir_.ReadFile("client.key"), "old");
  EXPECT_FALSE(HasFile("cafile.pem"));
}

TEST_F(FerrowAppTest, UnreachableBootstrapEndsWithThreeAfterFirstAttempt) {
  EXPECT_EQ(Run(), 3);
  ASSERT_EQ(net_.calls.size(), 2u);
  EXPECT_EQ(net_.calls[1].url, "https://us.bootstrap.orvane.example");
  EXPECT_EQ(console_.str(),
            "Attempt to reach https://us.bootstrap.orvane.example failed. Result: :\n"
            "dial tcp: connection refused [ERROR]\n");
  EXPECT_NE(log_.find("Attempt to connect to " + std::string(kApiUrl) +
                      " failed, performing extra connectivity checks"),
            std::string::npos);
}

TEST_F(FerrowAppTest, RetriesTwentyTimesThenThirteen) {
  net_.answers["https://us.bootstrap.orvane.example"] = Answer(404, "");
  net_.answers["https://us.api.orvane.example"] = Answer(401, "");
  EXPECT_EQ(Run(), 13);
  EXPECT_EQ(net_.calls.size(), 22u);
  EXPECT_EQ(ranges_.size(), 20u);
  EXPECT_EQ(
      console_.str().rfind("Successfully able to reach https://us.bootstrap.orvane.example [INFO]\n"
                           "Successfully able to reach https://us.api.orvane.example [INFO]\n",
                           0),
      0u)
      << console_.str();
  EXPECT_NE(console_.str().find("Maximum max_retries reached. Unable to process API Request.:\n"
                                "dial tcp: connection refused [ERROR]\n"),
            std::string::npos);
  EXPECT_NE(log_.find("API Request attempt 1 out of 20 Failed with error: dial tcp: connection "
                      "refused. Retrying...\n"),
            std::string::npos);
  EXPECT_NE(log_.find("API Request attempt 20 out of 20 Failed with error: dial tcp: connection "
                      "refused. \n"),
            std::string::npos);
}

TEST_F(FerrowAppTest, OptionFailuresBeforeAnyTraffic) {
  struct Case {
    std::string token;
    std::string proxy;
    std::string filepath;
    int status;
  };
  const Case cases[] = {
      {"us1", "", "", 7},
      {"abcde:x", "", "", 8},
      {"US:x", "", "", 8},
      {"us:x", "proxy", "", 9},
      {"us:x", "http://proxy:70000", "", 10},
      {"us:x", "", "/nonexistent/ferrow/folder", 1},
  };
  for (const auto& c : cases) {
    net_.calls.clear();
    options_.token = c.token;
    options_.httpsProxy = c.proxy;
    options_.filepath = c.filepath.empty() ? dir_.path().string() : c.filepath;
    EXPECT_EQ(Run(), c.status) << c.token << " " << c.proxy;
    EXPECT_TRUE(net_.calls.empty()) << c.token;
  }
}

TEST_F(FerrowAppTest, ParentStepsInFolderAreRefusedAfterTheAnswer) {
  net_.answers[kApiUrl] = Answer(200, kBody);
  fs::create_directories(dir_.path() / "sub");
  options_.filepath = (dir_.path() / "sub" / "..").string();
  EXPECT_EQ(Run(), 3);
  EXPECT_EQ(console_.str(), "Only absolute path is accepted.  [ERROR]\n");
  EXPECT_FALSE(HasFile("client.key"));
}

TEST(FerrowFlags, OptionsFromCommandLine) {
  auto parsed = common::cli::ParseFlags(
      FerrowFlags(),
      {"--token", "us:x", "-https-proxy=p:1", "-filepath", "/f", "-debug", "--curl-mode"});
  auto o = OptionsFrom(parsed);
  EXPECT_EQ(o.token, "us:x");
  EXPECT_EQ(o.httpsProxy, "p:1");
  EXPECT_EQ(o.filepath, "/f");
  EXPECT_TRUE(o.debug);
  EXPECT_TRUE(o.curlMode);
}

}  // namespace
}  // namespace ferrow
