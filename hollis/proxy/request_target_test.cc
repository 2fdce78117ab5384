/*
 * Tests that parsing and rebuilding request targets keep every request on the host it names.
 * Accepted cases check the exact URL that is sent. They also reparse that URL to confirm its host
 * equals the parsed target's host. Refused cases cover Host headers and targets that could name
 * another host or break the grammar. A further test checks that client ids which would change the
 * URL's structure are refused.
 */
#include "hollis/proxy/request_target.h"

#include <gtest/gtest.h>

namespace hollis::proxy {
namespace {

// The client id that replaces each "_clientId_" mark in the accepted cases.
constexpr char kClient[] = "0123456789abcdef0123456789abcdef";
constexpr char kApi[] = "us1.api.orvane.example";

// One accepted request: its target, its Host header (nullopt when none is sent) and the exact URL
// expected to go out.
struct Accepted {
  std::string target;
  std::optional<std::string> host;
  std::string url;  // what is sent
};

// The cases show that "." segments, escape case, an empty query and unreserved odd characters are
// kept as written. The Host header is ignored for absolute-form targets.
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
      // Sent as the component wrote it: escapes keep their case, an empty query stays, and
      // characters that delimit nothing pass unescaped.
      {"/a%2Fb?", kApi, "https://us1.api.orvane.example/a%2Fb?"},
      {"/a|b{c}^?q=[1]", kApi, "https://us1.api.orvane.example/a|b{c}^?q=[1]"},
      {"/caf\xc3\xa9", kApi, "https://us1.api.orvane.example/caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto target = ParseRequestTarget(c.target, c.host);
    ASSERT_TRUE(target.ok()) << c.target;
    auto url = HttpsUrl(*target, kClient);
    ASSERT_TRUE(url.ok()) << c.target;
    EXPECT_EQ(*url, c.url);
    // Reparsing the sent URL must give back the original host, so substitution never moves the
    // request elsewhere.
    EXPECT_EQ(ingress::ParseHttpsUrl(*url)->host, target->host);
  }
}

// Covers user info, missing or empty Host headers, bad ports, malformed IP literals, stray paths
// in Host, bad escapes, a second '#', a backslash before '@', and schemes other than http or
// https.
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
      {"/x", "us1.api.orvane.example:0"},
      {"/x", "127.1"},
      {"/x", "[fe80::1%25eth0]"},
      {"/a%zz", kApi},
      {"/x?q=%2", kApi},
      {"/x#f#g", kApi},
      {"http://us1.api.orvane.example\\@elsewhere.test/x", std::nullopt},
  };
  for (const auto& [target, host] : cases) {
    EXPECT_FALSE(ParseRequestTarget(target, host).ok()) << target << " " << host.value_or("-");
  }
}

// Ids holding '#', '?', a space or a lone '%' would change the URL's parts, so HttpsUrl refuses
// them, while the normal id passes.
TEST(RequestTargetTest, AClientIdCannotReachIntoAnotherPart) {
  auto target = ParseRequestTarget("/_clientId_/x", kApi);
  ASSERT_TRUE(target.ok());
  EXPECT_TRUE(HttpsUrl(*target, kClient).ok());
  for (const char* clientId : {"a#b", "a?b", "a b", "a%"}) {
    EXPECT_FALSE(HttpsUrl(*target, clientId).ok()) << clientId;
  }
}

// ParseHttpsUrl yields a host only for a full https URL with no user info and valid path
// characters.
TEST(RequestTargetTest, TheHostOfAUrlIsOnlyReadFromOneThatParses) {
  EXPECT_EQ(ingress::ParseHttpsUrl("https://[::1]:8443/x?y#z")->host, "[::1]");
  for (const char* url : {"https://u@h.example/", "h.example/x", "https://h.example/a b"}) {
    EXPECT_FALSE(ingress::ParseHttpsUrl(url).ok()) << url;
  }
}

}  // namespace
}  // namespace hollis::proxy
