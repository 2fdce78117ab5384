/*
 * Tests the ingress server model: how NewServer classifies and normalizes server text, the ring
 * comparison that decides whether a re-read replaces the ring, and ServerSelector driven through
 * two JSON files written into a temporary directory. Each selector test writes both files and
 * calls readServersFromFile, then checks the result through GetOptimalServer, ServerFailed,
 * updateTargetUrl and GetEnv.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "hollis/ingress/server.h"
#include "hollis/ingress/server_ring.h"
#include "hollis/ingress/server_selector.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace hollis::ingress {
namespace {

namespace fs = std::filesystem;

// Ingress domain passed to every NewServer call and to the selector; the host's suffix is checked
// against it, so "mainorvane.example" below gets no type.
constexpr char kDomain[] = "orvane.example";

TEST(NewServerTest, Classification) {
  struct Case {
    std::string text;
    std::string type;
    std::string url;
  };
  // Each text splits on ':' into scheme, "//host" and port, and the URL always comes back with the
  // http scheme. The third host ends in another domain and the fourth lacks the dot before the
  // domain, so both get an empty type; collector ports 5508 and 6608 come back as 8037.
  const Case cases[] = {
      {"https://us1.main.orvane.example:443", kTypeIngressNewCell,
       "http://us1.main.orvane.example:443"},
      {"https://us1.api.orvane.example:443", kTypeIngress, "http://us1.api.orvane.example:443"},
      {"https://us1.api.orvane.example.evil.test:443", "",
       "http://us1.api.orvane.example.evil.test:443"},
      {"https://mainorvane.example:443", "", "http://mainorvane.example:443"},
      {"https://collector.local:5508", kTypeCollector, "http://collector.local:8037"},
      {"https://collector.local:6608", kTypeCollector, "http://collector.local:8037"},
      {"http://proxy.local:3128", kTypeProxy, "http://proxy.local:3128"},
  };
  for (const Case& c : cases) {
    auto s = NewServer(c.text, kDomain);
    ASSERT_TRUE(s.ok()) << c.text;
    EXPECT_EQ(s->ServerType, c.type) << c.text;
    EXPECT_EQ(s->URL, c.url) << c.text;
  }
  // With no scheme the text splits into two parts rather than three, so it is refused before the
  // port is looked at.
  EXPECT_EQ(NewServer("proxy.local:3128", kDomain).error().message(),
            "Malformed Url: proxy.local:3128");
  EXPECT_FALSE(NewServer("http://a:b:c", kDomain).ok());
}

TEST(ServerInfoTest, Text) {
  ServerInfo info{*NewServer("http://p:1", kDomain), 1.5, false, 0.25};
  EXPECT_EQ(info.String(), "Server: http://p:1 [Metric: 1.50] [RawRTT: 0.25]");
}

// Each entry is a new shared_ptr with zero scores; serverOrderChanged compares only URL and type,
// so rings built separately from the same URLs count as equal.
ServerRing Ring(const std::vector<std::string>& urls) {
  std::vector<ServerHandle> entries;
  for (const auto& u : urls) {
    entries.push_back(std::make_shared<const ServerInfo>(ServerInfo{*NewServer(u, kDomain)}));
  }
  return ServerRing(std::move(entries));
}

TEST(RingCompareTest, Rules) {
  ServerRing a = Ring({"http://a:1", "http://b:1", "http://c:1"});
  ServerRing same = Ring({"http://a:1", "http://b:1", "http://c:1"});
  ServerRing rotated = Ring({"http://b:1", "http://c:1", "http://a:1"});
  ServerRing shorter = Ring({"http://a:1", "http://b:1"});
  EXPECT_FALSE(serverOrderChanged(nullptr, nullptr, false));
  EXPECT_TRUE(serverOrderChanged(&a, nullptr, false));
  EXPECT_TRUE(serverOrderChanged(nullptr, &a, false));
  EXPECT_FALSE(serverOrderChanged(&a, &same, false));
  EXPECT_TRUE(serverOrderChanged(&a, &shorter, false));
  // Without failures both sides are compared from their start, so a at the old position meets b
  // and the rotation counts as a change.
  EXPECT_TRUE(serverOrderChanged(&a, &rotated, false));
  // After a failure moved the old ring to b, a rotation of the same servers is no change.
  a.Next();
  // The old position is now 1 (b) and the rotated ring starts at b, so b,c,a is compared with
  // b,c,a.
  EXPECT_FALSE(serverOrderChanged(&a, &rotated, true));
  // Here the new head a differs from the old current b, so the new side realigns to index 1 where
  // b sits, and both sides read b,c,a.
  EXPECT_FALSE(serverOrderChanged(&a, &same, true));
  EXPECT_TRUE(serverOrderChanged(&a, &same, false));
}

class SelectorTest : public ::testing::Test {
 protected:
  SelectorTest()
      : provider_(""),
        systemProxy_(&provider_,
                     [] { return common::Result<std::string>("https://us1.api.orvane.example"); }),
        selector_(ServerSelector::Settings{
                      .smartSocketFile = (dir_.path() / "SmartSocket.json").string(),
                      .agentConfigFile = (dir_.path() / "config.json").string(),
                      .domain = kDomain,
                      .region = [] { return common::Result<std::string>("us1"); },
                      .clientId = [] { return common::Result<std::string>("cid"); },
                  },
                  &systemProxy_) {}

  // Each ofstream is a temporary that closes at the end of its statement, so both files are
  // complete before any read that follows.
  void Write(const std::string& smart, const std::string& config) {
    std::ofstream(dir_.path() / "SmartSocket.json") << smart;
    std::ofstream(dir_.path() / "config.json") << config;
  }
  std::string Best() {
    auto b = selector_.GetOptimalServer();
    return b ? b->first->server.URL : b.error().message();
  }

  // Declared before selector_ because members are built in declaration order and the constructor
  // passes dir_.path() into the selector's settings.
  testing_support::TempDir dir_;
  proxydiscovery::ProxyProvider provider_;
  SystemProxy systemProxy_;
  ServerSelector selector_;
};

TEST_F(SelectorTest, OrderByMetricThenRtt) {
  Write(R"({"http://p1:1":{"metric":1.5},"http://p2:1":{"metric":0.5},
            "http://p3:1":{"metric":0.5,"conn_rtt_avg":9},"http://p4:1":{"metric":0.5,"conn_rtt_avg":2},
            "http://jailed:1":{"metric":0,"is_jailed":true},"http://unlisted:1":{"metric":0},
            "http://CAPS:1":{"metric":0}})",
        R"({"message_server":["http://p1:1","http://p2:1","http://p3:1","http://p4:1",
            "http://jailed:1","http://CAPS:1"]})");
  EXPECT_EQ(Best(), "no server list available");
  testing_support::LogCapture logs;
  ASSERT_TRUE(selector_.readServersFromFile().ok());
  // Four remain: jailed is skipped, unlisted is not in message_server, and the config's CAPS entry
  // is lowercased while the SmartSocket key keeps its case, so the two never match.
  EXPECT_TRUE(logs.Contains("Found 4 available servers"));
  std::vector<std::string> order;
  // Failing each current entry advances the ring, because port-1 servers are typed as proxies
  // rather than direct ingress. The visit order is the sort order: p2 (0.5, RTT 0), p4 (0.5, 2),
  // p3 (0.5, 9), p1 (1.5).
  for (int i = 0; i < 4; ++i) {
    auto b = *selector_.GetOptimalServer();
    order.push_back(b.first->server.URL);
    selector_.ServerFailed(b.first);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"http://p2:1", "http://p4:1", "http://p3:1", "http://p1:1"}));
}

// The server files are read on the loop: a FIFO at their path must not stall it, nor may a file
// larger than any server list be taken in. Either fails the read and keeps the ring.
TEST_F(SelectorTest, ServerFilesAreRegularFilesOfBoundedSize) {
  const std::string smart = R"({"http://a:1":{"metric":1}})";
  const std::string config = R"({"message_server":["http://a:1"]})";
  Write(smart, config);
  ASSERT_TRUE(selector_.readServersFromFile().ok());
  for (const char* name : {"SmartSocket.json", "config.json"}) {
    for (bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(name) + (fifo ? " as a FIFO" : " over its size limit"));
      const fs::path path = dir_.path() / name;
      // A FIFO left from the previous case would block Write's ofstream, so it is removed first.
      fs::remove(path);  // the last case's FIFO
      Write(smart, config);
      if (fifo) {
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        // Valid JSON, padded past the limit.
        const std::string& text = std::string(name) == "config.json" ? config : smart;
        // The file holds the text plus 4 << 20 spaces, which goes past the selector's limit of the
        // same size while staying valid JSON, so only the size can fail it.
        std::ofstream(path) << text << std::string(4 << 20, ' ');
      }
      auto read =
          std::async(std::launch::async, [this] { return selector_.readServersFromFile(); });
      if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the read blocked";
        ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // lets a blocked open go on
      }
      // When config.json is the bad file, the SmartSocket read succeeds first, yet the ring is
      // kept because readServersFromFile returns before replacing it.
      EXPECT_FALSE(read.get().ok());
      EXPECT_EQ(Best(), "http://a:1");
    }
  }
}

TEST_F(SelectorTest, FailuresOfStaleEntriesAreIgnored) {
  Write(R"({"http://a:1":{"metric":1},"http://b:1":{"metric":2}})",
        R"({"message_server":["http://a:1","http://b:1"]})");
  ASSERT_TRUE(selector_.readServersFromFile().ok());
  auto first = *selector_.GetOptimalServer();
  EXPECT_TRUE(first.second);
  selector_.ServerFailed(first.first);
  selector_.ServerFailed(first.first);  // a second request in flight on the same server
  // The second failure names a handle that is no longer current, so it is ignored and the ring
  // stays at b instead of wrapping back to a.
  EXPECT_EQ(Best(), "http://b:1");
  // A re-read that brings the same servers keeps the position while failures were counted.
  ASSERT_TRUE(selector_.readServersFromFile().ok());
  // The new ring starts at a, but failures were counted, so serverOrderChanged realigns to b and
  // finds the same order; the old ring keeps its position.
  EXPECT_EQ(Best(), "http://b:1");
}

TEST_F(SelectorTest, NewCellChoice) {
  Write(R"({"https://us1.api.orvane.example:443":{"metric":1},
            "https://us1.main.orvane.example:443":{"metric":1,"is_jailed":false}})",
        R"({"message_server":["https://us1.api.orvane.example:443"]})");
  ASSERT_TRUE(selector_.readServersFromFile().ok());
  // The current server is the api one, which is direct ingress, and the main entry is not jailed.
  // So the host becomes "us1.api.main.orvane.example", while the copy of the domain in the query
  // is left alone.
  auto url = selector_.updateTargetUrl("https://us1.api.orvane.example/v1/x?h=.api.orvane.example");
  ASSERT_TRUE(url.ok());
  EXPECT_TRUE(url->second);
  EXPECT_EQ(url->first, "https://us1.api.main.orvane.example/v1/x?h=.api.orvane.example");
  // Dot segments and escapes stay as they were; only the host changes.
  url = selector_.updateTargetUrl("https://us1.api.orvane.example:443/a/../b%2F?q#f");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->first, "https://us1.api.main.orvane.example:443/a/../b%2F?q#f");
  std::string nearlyFullHost = "api.orvane.example";  // 250 characters, 255 once rewritten
  while (nearlyFullHost.size() < 250) nearlyFullHost.insert(0, "a.");
  for (const std::string& unparsable :
       {std::string("https://u@us1.api.orvane.example/x"),
        std::string("https://us1.api.orvane.example/a b"), "https://" + nearlyFullHost + "/x"}) {
    // Userinfo, a raw space and the host that grows too long are all refused with the same
    // message.
    auto refused = selector_.updateTargetUrl(unparsable);
    ASSERT_FALSE(refused.ok()) << unparsable;
    EXPECT_EQ(refused.error().message(), "target url does not parse");
  }
  // The first failure of direct ingress jails the new cell without moving on.
  testing_support::LogCapture logs;
  selector_.ServerFailed(selector_.GetOptimalServer()->first);
  EXPECT_TRUE(
      logs.Contains("Direct ingress via new cell is unreachable, reverting to legacy ingress..."));
  url = selector_.updateTargetUrl("https://us1.api.orvane.example/v1/x");
  // The server is now direct and jailed, and there is no servers_v2 entry, so the target comes
  // back unchanged with false.
  EXPECT_FALSE(url->second);
  EXPECT_EQ(url->first, "https://us1.api.orvane.example/v1/x");
}

TEST_F(SelectorTest, CollectorWithNewCellConfig) {
  Write(R"({"https://coll:5508":{"metric":1}})",
        R"({"message_server":["https://coll:8037"],
            "servers_v2":{"https://us1.main.orvane.example:443":{}}})");
  ASSERT_TRUE(selector_.readServersFromFile().ok());
  EXPECT_EQ(Best(), "http://coll:8037");
  auto url = selector_.updateTargetUrl("https://us1.api.orvane.example/v1/x");
  // The current server is a collector, not direct ingress, but servers_v2 names the new cell, so
  // the rewrite still applies.
  EXPECT_TRUE(url->second);
  auto env = selector_.GetEnv(selector_.GetOptimalServer()->first);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->ProxyServer, "coll:8037");
  EXPECT_EQ(env->Region, "us1");
}

TEST_F(SelectorTest, UnreadableFilesKeepTheRing) {
  Write(R"({"http://a:1":{"metric":1}})", R"({"message_server":["http://a:1"]})");
  ASSERT_TRUE(selector_.readServersFromFile().ok());
  Write("{broken", "{}");
  auto st = selector_.readServersFromFile();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("failed to read smartsocket file: ", 0), 0u);
  // The failed read returned before it touched the ring, so the earlier server is still current.
  EXPECT_EQ(Best(), "http://a:1");
}

}  // namespace
}  // namespace hollis::ingress
