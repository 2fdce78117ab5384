#include "hollis/proxy/request_target.h"

#include <gtest/gtest.h>

namespace hollis::proxy {
namespace {

constexpr char kClient[] = "0123456789abcdef0123456789abcdef";
constexpr char kApi[] = "us1.api.orvane.example";

struct Accepted {
  std::string target;
  std::optional<std::string> host;
  std::string url;  // what is sent
};

TEST(RequestTargetTest, BuildsTheUrlOfTheHostItNames) {
  const std::vector<Accepted> cases = {
      {"/v1/x", kApi, "https://us1.api.orvane.example/v1/x"},
      {"/v1/x?a=1#f", "us1.api.orvane.example:443",
       "https://us1.api.orvane.example:443/v1/x?a=1#f"},
      {"/a/../b", kApi, "https://us1.api.orvane.example/a/../b"},
      {"/_clientId_/x?id=_clientId_", kApi,
       "https://us1.api.orvane.example/0123456789abcdef0123456789abcdef/x?id="
       "0123456789abcdef0123456789abcdef"},
      {"http://us1.api.orvane.example/v1/y", std::nullopt, "https://us1.api.orvane.example/v1/y"},
      {"HTTPS://us1.api.orvane.example:8443?q", "ignored.example",
       "https://us1.api.orvane.example:8443/?q"},
      {"/x", "127.0.0.1:80", "https://127.0.0.1:80/x"},
      {"/x", "[::1]:443", "https://[::1]:443/x"},
  };
  for (const auto& c : cases) {
    auto target = ParseRequestTarget(c.target, c.host);
    ASSERT_TRUE(target.ok()) << c.target;
    auto url = HttpsUrl(*target, kClient);
    ASSERT_TRUE(url.ok()) << c.target;
    EXPECT_EQ(*url, c.url);
    EXPECT_EQ(*UrlHost(*url), target->host);
  }
}

TEST(RequestTargetTest, RefusesWhatCouldLeadElsewhere) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/x", "us1.api.orvane.example:443@elsewhere.test"},
      {".elsewhere.test/x", kApi},
      {"@elsewhere.test/x", kApi},
      {"elsewhere.test/x", kApi},
      {"*", kApi},
      {"/x", std::nullopt},
      {"/x", ""},
      {"/x", "us1.api.orvane.example/y"},
      {"/x", "us1.api.orvane.example:"},
      {"/x", "us1.api.orvane.example:99999"},
      {"/x", "us1.api.orvane.example:1:2"},
      {"/x", "a..b"},
      {"/x", "[::1"},
      {"/x", "[zz]"},
      {"/x", "[::1]x"},
      {"/x", "h%2fx"},
      {"http://u@us1.api.orvane.example/x", std::nullopt},
      {"http://us1.api.orvane.example@elsewhere.test/x", std::nullopt},
      {"ftp://us1.api.orvane.example/x", std::nullopt},
      {"http:///x", std::nullopt},
  };
  for (const auto& [target, host] : cases) {
    EXPECT_FALSE(ParseRequestTarget(target, host).ok()) << target << " " << host.value_or("-");
  }
}

}  // namespace
}  // namespace hollis::proxy
