/*
 * Table-driven tests of the URL module: accepted URLs must keep their exact parts and survive a
 * build-and-parse round trip, while refused texts, hand-built parts that would change another
 * part's meaning, and bad authorities must fail. Further tables pin the origin form, the default
 * and named port, and the parts an origin-form target yields.
 */
#include "hollis/ingress/https_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollis::ingress {
namespace {

using namespace std::string_literals;

constexpr char kApi[] = "us1.api.orvane.example";
// Shorthand for an absent query or fragment.
constexpr std::nullopt_t kNo = std::nullopt;

std::string Api(const std::string& rest) { return "https://"s + kApi + rest; }

// A name of one-letter labels, `size` characters long.
std::string LongName(size_t size) {
  std::string name;
  while (name.size() + 2 <= size) name += "a.";
  return name + std::string(size - name.size(), 'b');
}

// Each text is parsed, compared part by part, built back, parsed again, and the second parse must
// equal the first and join to the same text.
TEST(HttpsUrlTest, AcceptedUrlsKeepTheirPartsAndRoundTrip) {
  struct Case {
    std::string text;
    HttpsUrl parts;
  };
  const std::vector<Case> cases = {
      {Api("/v1/x"), {"https", kApi, "", "/v1/x", kNo, kNo}},
      {Api(":443/v1/x?a=1&b=/c?d#f/g?h"), {"https", kApi, "443", "/v1/x", "a=1&b=/c?d", "f/g?h"}},
      {Api("/a/../b/./c//d"), {"https", kApi, "", "/a/../b/./c//d", kNo, kNo}},
      {Api("/a%2F%2fb?q=%41"), {"https", kApi, "", "/a%2F%2fb", "q=%41", kNo}},
      {Api("/x?"), {"https", kApi, "", "/x", "", kNo}},
      {Api("/x#"), {"https", kApi, "", "/x", kNo, ""}},
      {Api("/~u/a;b=c,d!$&'()*+:@"), {"https", kApi, "", "/~u/a;b=c,d!$&'()*+:@", kNo, kNo}},
      {Api("//elsewhere.test/x"), {"https", kApi, "", "//elsewhere.test/x", kNo, kNo}},
      // Printable characters that delimit nothing, and bytes beyond ASCII, pass as sent.
      {Api("/a|b{c}^d`e\"f<g>[h]?q={\"a\":[1]}|x"),
       {"https", kApi, "", "/a|b{c}^d`e\"f<g>[h]", "q={\"a\":[1]}|x", kNo}},
      {Api("/a\\b?c\\d"), {"https", kApi, "", "/a\\b", "c\\d", kNo}},
      {Api("/caf\xc3\xa9"), {"https", kApi, "", "/caf\xc3\xa9", kNo, kNo}},
      {"HTTP://Us1.Example:00080", {"http", "Us1.Example", "00080", "/", kNo, kNo}},
      {"https://h_1.example-2:65535?q", {"https", "h_1.example-2", "65535", "/", "q", kNo}},
      {"https://127.0.0.1:8443/x", {"https", "127.0.0.1", "8443", "/x", kNo, kNo}},
      {"https://[::1]/x", {"https", "[::1]", "", "/x", kNo, kNo}},
      {"https://[2001:db8::FFFF:1.2.3.4]:443/x",
       {"https", "[2001:db8::FFFF:1.2.3.4]", "443", "/x", kNo, kNo}},
      {"https://1e2.example/", {"https", "1e2.example", "", "/", kNo, kNo}},
      {"https://" + LongName(253), {"https", LongName(253), "", "/", kNo, kNo}},
  };
  for (const Case& c : cases) {
    auto url = ParseHttpsUrl(c.text);
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.error().message();
    EXPECT_EQ(*url, c.parts) << c.text;
    auto text = BuildHttpsUrl(*url);
    ASSERT_TRUE(text.ok()) << c.text;
    auto again = ParseHttpsUrl(*text);
    ASSERT_TRUE(again.ok()) << *text;
    EXPECT_EQ(*again, *url) << *text;
    EXPECT_EQ(ToString(*again), *text);
  }
}

TEST(HttpsUrlTest, RefusesWhatCouldLeadElsewhereOrMeanSomethingElse) {
  const std::vector<std::string> cases = {
      Api(":443@elsewhere.test/x"),
      "https://.elsewhere.test/x",
      "https://@elsewhere.test/x",
      "https://u@" + std::string(kApi) + "/x",
      "https://u:p@" + std::string(kApi) + "/x",
      "https://elsewhere.test\\@" + std::string(kApi) + "/x",
      Api("\\x"),
      Api("/a b"),
      Api("/x?a b"),
      Api("/x#a b"),
      Api("/a\rb"),
      Api("/a\nHost: elsewhere.test"),
      Api("/a\tb"),
      Api("/a\x7f"),
      Api("/a") + std::string(1, '\0') + "b",
      Api("/a%zz"),
      Api("/a%2"),
      Api("/a%"),
      Api("/x?q=%g0"),
      Api("/x#f#g"),
      Api(":65536/x"),
      Api(":99999/x"),
      Api(":0/x"),
      Api(":/x"),
      Api(":44x/x"),
      Api(":1:2/x"),
      Api(":-1/x"),
      Api(":+1/x"),
      "https:///x",
      "https://",
      "https://:443/x",
      "https://a..b/x",
      "https://a.b./x",
      "https://a." + std::string(64, 'b') + "/x",  // a label longer than 63
      "https://" + LongName(254) + "/x",
      "https://h%2fx/y",
      "https://127.1/x",
      "https://0x7f.0.0.1/x",
      "https://010.0.0.1/x",
      "https://2130706433/x",
      "https://999.1.1.1/x",
      "https://a.0x/x",
      "https://[::1/x",
      "https://[zz]/x",
      "https://[]/x",
      "https://[::1]x/x",
      "https://[fe80::1%25eth0]/x",
      "https://::1/x",
      "ftp://" + std::string(kApi) + "/x",
      "//" + std::string(kApi) + "/x",
      "/x",
      "https:" + std::string(kApi) + "/x",
      "",
  };
  for (const auto& text : cases) EXPECT_FALSE(ParseHttpsUrl(text).ok()) << text;
}

TEST(HttpsUrlTest, BuildRefusesPartsThatWouldChangeAnotherPart) {
  // The base builds, so each failure below comes from the one part it changes.
  const HttpsUrl base{"https", kApi, "", "/x", kNo, kNo};
  const std::vector<std::pair<std::string, HttpsUrl>> cases = {
      {"userinfo in host", {"https", "u@elsewhere.test", "", "/x", kNo, kNo}},
      {"port in host", {"https", "elsewhere.test:443", "", "/x", kNo, kNo}},
      {"path in host", {"https", "elsewhere.test/x", "", "/", kNo, kNo}},
      {"empty host", {"https", "", "", "/x", kNo, kNo}},
      {"bad scheme", {"file", kApi, "", "/", kNo, kNo}},
      {"port with a path", {"https", kApi, "443/y", "/", kNo, kNo}},
      {"relative path", {"https", kApi, "", "@elsewhere.test/x", kNo, kNo}},
      {"empty path", {"https", kApi, "", "", kNo, kNo}},
      {"query in path", {"https", kApi, "", "/x?q", kNo, kNo}},
      {"fragment in path", {"https", kApi, "", "/x#f", kNo, kNo}},
      {"fragment in query", {"https", kApi, "", "/x", "q#f", kNo}},
      {"line break in query", {"https", kApi, "", "/x", "q\r\nHost: e", kNo}},
  };
  // Each case must fail both the check alone and the build that runs it.
  EXPECT_TRUE(BuildHttpsUrl(base).ok());
  for (const auto& [what, url] : cases) {
    EXPECT_FALSE(CheckHttpsUrl(url).ok()) << what;
    EXPECT_FALSE(BuildHttpsUrl(url).ok()) << what;
  }
}

// The fragment never reaches the origin form; an empty query still adds "?", since it is present
// though empty.
TEST(HttpsUrlTest, OriginFormAndPort) {
  struct Case {
    std::string text;
    std::string originForm;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {Api("/v1/x?a=1#frag"), "/v1/x?a=1", 443},
      {Api(":8443"), "/", 8443},
      {"http://" + std::string(kApi) + "/a/../b?", "/a/../b?", 80},
      {"http://[::1]:00081#f", "/", 81},
  };
  for (const Case& c : cases) {
    auto url = ParseHttpsUrl(c.text);
    ASSERT_TRUE(url.ok()) << c.text;
    EXPECT_EQ(OriginForm(*url), c.originForm) << c.text;
    EXPECT_EQ(PortNumber(*url), c.port) << c.text;
  }
}

TEST(HttpsUrlTest, OriginFormWithItsAuthority) {
  // The target is split into path, query and fragment, and the scheme is always https.
  auto url = ParseOriginForm(kApi + ":8443"s, "/a/../b?q#f");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, (HttpsUrl{"https", kApi, "8443", "/a/../b", "q", "f"}));
  // Refused: userinfo after the port, a target not starting with "/", the asterisk form, an empty
  // target or authority, and a backslash in the authority.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {kApi + ":443@elsewhere.test"s, "/x"},
      {kApi, ".elsewhere.test/x"},
      {kApi, "@elsewhere.test/x"},
      {kApi, "*"},
      {kApi, ""},
      {"", "/x"},
      {kApi + "\\x"s, "/x"},
  };
  for (const auto& [authority, target] : refused) {
    EXPECT_FALSE(ParseOriginForm(authority, target).ok()) << authority << " " << target;
  }
}

TEST(HttpsUrlTest, SplitsAnAuthorityIntoHostAndPort) {
  struct Case {
    std::string authority;
    std::string host;
    std::string port;
  };
  const std::vector<Case> accepted = {
      {kApi, kApi, ""},
      {kApi + ":443"s, kApi, "443"},
      {"1.2.3.4:1", "1.2.3.4", "1"},
      {"[::1]:443", "[::1]", "443"},
      {"[::1]", "[::1]", ""},
  };
  for (const Case& c : accepted) {
    auto split = SplitAuthority(c.authority);
    ASSERT_TRUE(split.ok()) << c.authority;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
  // "[::1]:" names an empty port; "h@e", "h/x" and "h?" hold bytes no host name may.
  for (const char* refused : {"", ":443", "h:", "h:1:2", "[::1]:", "[::1]]", "h@e", "h/x", "h?"}) {
    EXPECT_FALSE(SplitAuthority(refused).ok()) << refused;
  }
}

}  // namespace
}  // namespace hollis::ingress
