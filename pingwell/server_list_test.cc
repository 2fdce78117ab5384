/*
 * Tests for Domain's markers, GetOtherAddress, and ReadServerList; the last reads a config.json
 * written to a fresh TempDir. NoDebug drops the debug lines ReadServerList emits. Failure cases
 * compare both the exit status (through ExitStatusOf) and the full console message.
 */
#include "pingwell/server_list.h"

#include <gtest/gtest.h>

#include "pingwell/pingwell_error.h"
#include "testing/temp_dir.h"

namespace pingwell {
namespace {

void NoDebug(const std::string&) {}

TEST(Domain, MarkersAndEmptyMarkersMatchNothing) {
  const Domain d = Domain::From("agents.orvane.example");
  EXPECT_EQ(d.ingressMarker, "agents");
  EXPECT_EQ(d.ingressCheckMarker, "orvane");
  EXPECT_TRUE(d.IsIngress("ssl://us1.agents.orvane.example:443"));
  EXPECT_FALSE(d.IsIngress("ssl://collector.local:443"));

  const Domain two = Domain::From("orvane.example");
  EXPECT_EQ(two.ingressMarker, "");
  EXPECT_EQ(two.ingressCheckMarker, "");
  EXPECT_FALSE(two.IsIngress("ssl://anything:1"));
  EXPECT_FALSE(two.NeedsOtherChecks("anything:1"));

  // Four labels show that the markers are slices of the label list, not single labels.
  const Domain four = Domain::From("w.x.y.z");
  EXPECT_EQ(four.ingressMarker, "w.x");
  EXPECT_EQ(four.ingressCheckMarker, "x.y");
}

// Covers the default region when the host starts with D, an address without a port, a host outside
// D, and a kind other than "bootstrap" or "storage".
TEST(GetOtherAddress, Table) {
  const Domain d = Domain::From("agents.orvane.example");
  struct Case {
    std::string address, kind, want;
  };
  const Case cases[] = {
      {"eu.agents.orvane.example:443", "bootstrap", "eu.bootstrap.agents.orvane.example:443"},
      {"eu.agents.orvane.example:443", "storage", "eu.storage.agents.orvane.example:443"},
      {"agents.orvane.example:443", "bootstrap", "us.bootstrap.agents.orvane.example:443"},
      {"agents.orvane.example", "storage", "us.storage.agents.orvane.example"},
      {"eu.other.example:443", "bootstrap", ""},
      {"eu.agents.orvane.example:443", "api", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetOtherAddress(c.address, c.kind, d), c.want) << c.address << " " << c.kind;
  }
}

// A config case with its expected exit status and full error message.
struct ConfigCase {
  std::string text;  // empty: no file
  int status;
  std::string message;
};

// Each case gets its own TempDir, so a file from an earlier case cannot hide the missing-file
// case. The last case matches the "agents" marker but lacks D, and so takes the wrong-ingress
// path.
TEST(ReadServerList, Failures) {
  const Domain d = Domain::From("agents.orvane.example");
  const ConfigCase cases[] = {
      {"", 1, "Connectivity test failed: can't open config file"},
      {"{", 3, "Connectivity test failed: invalid config file"},
      {"[]", 3, "Connectivity test failed: invalid config file"},
      {"{}", 4, "Connectivity test failed: malformed config file"},
      {R"({"servers":[]})", 4, "Connectivity test failed: malformed config file"},
      {R"({"servers":{}})", 4, "Connectivity test failed: malformed config file"},
      {R"({"servers":{"ssl://us.agents.elsewhere.example:443":{}}})", 4,
       "Connectivity test failed: wrong ingress URL used\nExpected URL to end with "
       "agents.orvane.example, but got us.agents.elsewhere.example:443"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    if (!c.text.empty()) dir.WriteFile("config.json", c.text);
    auto list = ReadServerList((dir.path() / "config.json").string(), d, NoDebug);
    ASSERT_FALSE(list.ok()) << c.text;
    EXPECT_EQ(ExitStatusOf(list.error()), c.status) << c.text;
    EXPECT_EQ(list.error().message(), c.message) << c.text;
  }
}

// The name without "//" is skipped and the "other" key is ignored. Collectors come out a before b
// although b is written first, because the parsed object keeps its keys sorted.
TEST(ReadServerList, SplitsIngressAndCollectors) {
  const Domain d = Domain::From("agents.orvane.example");
  testing_support::TempDir dir;
  dir.WriteFile("config.json", R"({"servers":{"ssl://us1.agents.orvane.example:443":{},
      "ssl://collector-b:9000":{},"ssl://collector-a:9000":{},"no-slashes":{}},"other":1})");
  auto list = ReadServerList((dir.path() / "config.json").string(), d, NoDebug);
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(list->ingress, "us1.agents.orvane.example:443");
  EXPECT_EQ(list->collectors, (std::vector<std::string>{"collector-a:9000", "collector-b:9000"}));
}

// With a two-label domain the ingress marker is empty and nothing is picked as ingress. The only
// address becomes a collector and no error is raised.
TEST(ReadServerList, OnlyCollectorsLeaveTheIngressEmpty) {
  const Domain d = Domain::From("orvane.example");
  testing_support::TempDir dir;
  dir.WriteFile("config.json", R"({"servers":{"ssl://us1.orvane.example:443":{}}})");
  auto list = ReadServerList((dir.path() / "config.json").string(), d, NoDebug);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->ingress, "");
  EXPECT_EQ(list->collectors, (std::vector<std::string>{"us1.orvane.example:443"}));
}

}  // namespace
}  // namespace pingwell
