#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "hollis/proxydiscovery/bypass.h"
#include "hollis/proxydiscovery/provider.h"
#include "hollis/proxydiscovery/proxy.h"
#include "hollis/proxydiscovery/url.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace hollis::proxydiscovery {
namespace {

TEST(ProxyRecordTest, FromUrlTexts) {
  struct Case {
    std::string text;
    std::string src;
    std::string printed;
  };
  const Case cases[] = {
      {"proxy.example:3128", "Environment[HTTPS_PROXY]",
       "Environment[HTTPS_PROXY]|://proxy.example:3128"},
      {"http://proxy.example", "ConfigurationFile", "ConfigurationFile|http://proxy.example:8443"},
      {"HTTPS://proxy.example", "ConfigurationFile",
       "ConfigurationFile|https://proxy.example:8443"},
      {"http://alice:s3cret@proxy.example:8080", "Environment[HTTPS_PROXY]",
       "Environment[HTTPS_PROXY]|http://<username>:<password>@proxy.example:8080"},
      {"http://alice@proxy.example:8080", "X", "X|http://<username>@proxy.example:8080"},
      {"http://[::1]:3128", "X", "X|http://::1:3128"},
  };
  for (const Case& c : cases) {
    auto url = ParseURL(c.text, "");
    ASSERT_TRUE(url.ok()) << c.text;
    auto proxy = NewProxy(&*url, c.src);
    ASSERT_TRUE(proxy.ok()) << c.text << ": " << proxy.error().message();
    EXPECT_EQ(proxy->String(), c.printed);
    EXPECT_EQ(proxy->String().find("s3cret"), std::string::npos);
  }
}

TEST(ProxyRecordTest, CredentialsAndUrl) {
  auto url = ParseURL("http://alice:p%40ss@proxy.example:8080", "");
  ASSERT_TRUE(url.ok());
  auto proxy = NewProxy(&*url, "X");
  ASSERT_TRUE(proxy.ok());
  EXPECT_EQ(proxy->Username(), std::make_pair(std::string("alice"), true));
  EXPECT_EQ(proxy->Password(), std::make_pair(std::string("p@ss"), true));
  EXPECT_EQ(proxy->URL().host, "proxy.example:8080");
}

TEST(ProxyRecordTest, Errors) {
  EXPECT_EQ(NewProxy(nullptr, "X").error().message(), "nil URL");
  Url empty;
  EXPECT_EQ(NewProxy(&empty, "X").error().message(), "empty host");
  Url big;
  big.host = "h:70000";
  EXPECT_EQ(NewProxy(&big, "X").error().message(), "SplitHostPort h: 70000 > 65535");
  EXPECT_FALSE(ParseURL("http://h:12ab", "").ok());
}

TEST(ProxyRecordTest, MaskedText) {
  EXPECT_EQ(MaskProxyText("http://u:pw@h:1"), "http://<username>:<password>@h:1");
  EXPECT_EQ(MaskProxyText("u@h:1"), "<username>@h:1");
  // Characters that stop a URL parser are no end to the credentials: up to the last "@" is hidden.
  for (const char* pw : {"p#w", "p?w", "p/w", "p@w"}) {
    EXPECT_EQ(MaskProxyText(std::string("http://u:") + pw + "@h:1"),
              "http://<username>:<password>@h:1")
        << pw;
  }
  EXPECT_EQ(MaskProxyText("http://h:1/a"), "http://h:1/a");
}

TEST(ParseTargetUrlTest, KeepsOnlySchemeAndHost) {
  Url t = ParseTargetURL("https://u:p@r1.api.example.test:443/x?y#z", "https");
  EXPECT_EQ(t.String(), "https://r1.api.example.test:443");
  EXPECT_EQ(ParseTargetURL("", "https").host, "*");
  EXPECT_EQ(ParseTargetURL("http://h:bad", "https").host, "*");
}

TEST(LoopbackTest, Names) {
  for (const char* h : {"localhost", "127.0.0.1", "127.9.9.9", "::1", "[::1]"})
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"example.test", "10.0.0.1", "::2", "localhost.example"})
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

TEST(PatternTest, ShellStyle) {
  struct Case {
    const char* pattern;
    const char* name;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"*.example.test", "a.example.test", true},
      {"*.example.test", "example.test", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"*", "a/b", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[a-", "a", std::nullopt},
      {"ab[", "ab", std::nullopt},
      {"x\\*", "x*", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchPattern(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
  }
}

TEST(BypassTest, Lists) {
  struct Case {
    const char* target;
    const char* list;
    bool want;
  };
  const Case cases[] = {
      {"https://example.test", "example.test", true},
      {"https://r1.example.test", "example.test", true},
      {"https://r1.example.test", ".example.test", true},
      {"https://example.test", ".example.test", false},
      {"https://badexample.test", "example.test", false},
      {"https://r1.example.test:443", " other.test , example.test ", true},
      {"https://localhost", "<local>", true},
      {"https://127.0.0.1:8443", "<local>", true},
      {"https://[::1]:8443", "<local>", true},
      {"https://example.test", "<local>", false},
      {"https://example.test", "[bad, example.test", false},
      {"https://example.test", "*", true},
      {"", "example.test", false},
      {"", "*", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBypassed(ParseTargetURL(c.target, "https"), c.list), c.want)
        << c.target << " / " << c.list;
  }
}

class ProviderTest : public ::testing::Test {
 protected:
  ProxyProvider Provider(std::string path = "") {
    return ProxyProvider(std::move(path),
                         [this](const std::string& n) -> std::optional<std::string> {
                           auto it = env_.find(n);
                           if (it == env_.end()) return std::nullopt;
                           return it->second;
                         });
  }
  std::string WriteConfig(const std::string& body) {
    auto path = (dir_.path() / "proxy.config").string();
    std::ofstream(path) << body;
    return path;
  }
  testing_support::TempDir dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(ProviderTest, UpperCaseEnvironmentWinsUnlessBypassed) {
  env_ = {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}};
  auto p = Provider().GetProxy("https", "https://r1.api.example.test");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Host(), "upper");
  env_["NO_PROXY"] = "example.test";
  testing_support::LogCapture logs;
  EXPECT_FALSE(Provider().GetProxy("https", "https://r1.api.example.test"));
  EXPECT_TRUE(
      logs.Contains("[proxy.Provider.readSystemEnvProxy]: \"NO_PROXY\"=\"example.test\", "
                    "targetUrl=https://r1.api.example.test, bypass=true"));
}

TEST_F(ProviderTest, EnvironmentParseFailureNeverLogsThePassword) {
  env_ = {{"HTTPS_PROXY", "http://alice:s3cret@h:99999"}, {"https_proxy", "http://lower:2"}};
  testing_support::LogCapture logs;
  auto p = Provider().GetProxy("https", "");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Host(), "lower");
  EXPECT_TRUE(
      logs.Contains("[proxy.Provider.readSystemEnvProxy]: failed to parse \"HTTPS_PROXY\""));
  for (const auto& m : logs.Messages()) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

TEST_F(ProviderTest, ConfigFileFirstWithAnyCase) {
  env_ = {{"HTTPS_PROXY", "http://env:1"}};
  auto p =
      Provider(WriteConfig(R"({"HTTPS":"http://u:p@file.example:3128"})")).GetProxy("https", "");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Host(), "file.example");
  EXPECT_EQ(p->Src(), "ConfigurationFile");
}

TEST_F(ProviderTest, UnusableConfigFilesLeaveItToTheEnvironment) {
  env_ = {{"HTTPS_PROXY", "http://env:1"}};
  testing_support::LogCapture logs;
  std::string big =
      R"({"https":"http://file:1","pad":")" + std::string(kMaxProxyConfigSize, 'x') + R"("})";
  big.resize(kMaxProxyConfigSize + 1);
  const std::string bodies[] = {"", "[]", R"({"https":{"a":"b"}})",
                                R"({"https":"http://u:pw@h:99999"})", big};
  for (const std::string& body : bodies) {
    auto p = Provider(WriteConfig(body)).GetProxy("https", "");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Host(), "env");
  }
  for (const auto& m : logs.Messages()) EXPECT_EQ(m.find(":pw@"), std::string::npos) << m;
  EXPECT_TRUE(logs.Contains("\"http://<username>:<password>@h:99999\""));
}

TEST_F(ProviderTest, AFifoIsNotRead) {
  auto path = (dir_.path() / "proxy.config").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  env_ = {{"HTTPS_PROXY", "http://env:1"}};
  auto p = Provider(path).GetProxy("https", "");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Host(), "env");
}

}  // namespace
}  // namespace hollis::proxydiscovery
