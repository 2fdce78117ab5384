/*
 * Tests ExecutorOSQuery against a scripted runner and fake metrics, so no osqueryi runs. Each test
 * builds an executor with make(), which points runner_ at the runner it hands over. It then fills
 * a packet with packetWith and checks the runner's calls, the packet's response and the metric
 * counts. A table test maps kinds of child outcome to their expected record and metric. The other
 * tests cover refused queries, capped output, repeated queries, an empty list, a missing
 * executable path, a stop request and other commands.
 */
#include "brantle/osquery/executor_osquery.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/fake_clock.h"

namespace brantle::osquery {
namespace {

using common::Error;
using common::Result;
using common::json::Json;

class FakeMetrics final : public metrics::MetricsRecorder {
 public:
  // Adds rather than sets, so two failures sum to 2.
  void IncrementMetric(const std::string& key, int64_t value) override { counts[key] += value; }
  void InsertMetric(const std::string&, int64_t) override {}
  void AddTags(const std::map<std::string, std::string>&) override {}
  common::Status SendMetricsNow() override { return common::Status::Ok(); }
  std::map<std::string, int64_t> counts;
};

// Answers each query from a table; records what it was asked.
class ScriptedRunner final : public ChildRunner {
 public:
  // Keyed by the first argument, which is the query text.
  std::map<std::string, Result<ChildOutcome>> answers;
  std::vector<std::vector<std::string>> calls;
  std::string lastPath;
  // Runs before the answer is looked up, so a test can change the answers or request a stop
  // mid-packet.
  std::function<void()> onRun;

  Result<ChildOutcome> Run(const std::string& path, const std::vector<std::string>& args,
                           std::size_t, std::stop_token) override {
    lastPath = path;
    calls.push_back(args);
    if (onRun) onRun();
    auto it = answers.find(args.at(0));
    // An unscripted query gets empty rows and a peak RSS of 1000 KiB, which the first test reads
    // back as the packet's memory use.
    if (it == answers.end()) return ChildOutcome{"[]", "", "", 1000, false, false};
    return it->second;
  }
};

// Neither flag is set; a test sets outputCapped afterwards when it needs it.
ChildOutcome outcome(std::string out, std::string err, std::string waitError = "",
                     int64_t rss = 0) {
  return ChildOutcome{std::move(out), std::move(err), std::move(waitError), rss, false, false};
}

class ExecutorOSQueryTest : public ::testing::Test {
 protected:
  // The default path ends in a bin folder, so osqueryi is expected under
  // .../bin/osquery/opt/osquery/bin.
  ExecutorOSQuery make(std::function<Result<std::string>()> exe = [] {
    return Result<std::string>(std::string("/opt/agent/components/brantle/bin/brantle"));
  }) {
    auto r = std::make_unique<ScriptedRunner>();
    // Kept as a raw pointer because the executor takes ownership; it stays valid while the
    // returned executor lives.
    runner_ = r.get();
    return ExecutorOSQuery({.ctx = stop_.get_token(),
                            .metricsHandler = metrics_,
                            .wg = wg_,
                            .clock = clock_,
                            .runner = std::move(r),
                            .getExecutablePath = std::move(exe)});
  }
  packet::CommandRequestPacket packetWith(std::vector<std::string> queries) {
    packet::CommandRequestPacket crp;
    crp.command = std::string(packet::kCommandOSqueryRunQuery);
    crp.commandData = std::move(queries);
    return crp;
  }

  std::stop_source stop_;
  FakeMetrics metrics_;
  WaitGroup wg_;
  testing_support::FakeClock clock_;
  ScriptedRunner* runner_ = nullptr;
};

TEST_F(ExecutorOSQueryTest, RunsOsqueryiBesideTheBrokerWithTheFixedArguments) {
  auto ex = make();
  auto crp = packetWith({"select 1"});
  ASSERT_TRUE(ex.ExecuteIncomingCRP(crp).ok());
  EXPECT_EQ(runner_->lastPath,
            "/opt/agent/components/brantle/bin/osquery/opt/osquery/bin/osqueryi");
  ASSERT_EQ(runner_->calls.size(), 1u);
  EXPECT_EQ(runner_->calls[0],
            (std::vector<std::string>{"select 1", "--json", "--logger_min_status=1",
                                      "--disable_events=false", "--disable_audit=false"}));
  // 1000 is the default answer's peak RSS, which raises the packet's starting zero.
  EXPECT_EQ(crp.MaxMemUsageForThisRequestInKB, 1000);
  EXPECT_GT(crp.executeStartTime, 0);
  EXPECT_GE(crp.executeEndTime, crp.executeStartTime);
}

struct RecordCase {
  const char* name;
  Result<ChildOutcome> answer;
  Json want;
  const char* metric;
};

TEST_F(ExecutorOSQueryTest, BuildsEachRecordAsTheTableSays) {
  // Each case pairs a runner answer with the record expected under "q" and the one metric it
  // should bump. In "warning and rows", stderr cleans from "W1215 warning: [x]\n" to "W1215
  // warning: x" and sits beside the rows. In "rejected", stderr beats "exit status 1" and loses
  // its quotes.
  const std::vector<RecordCase> cases = {
      {"rows", outcome("[{\"a\":\"1\"}]", ""), Json::parse(R"({"osqueryResult":[{"a":"1"}]})"),
       "osQuery.success"},
      {"not json", outcome("hello", ""), Json::parse(R"({"osqueryResult":"hello"})"),
       "osQuery.success"},
      {"warning and rows", outcome("[]", "W1215 warning: [x]\n"),
       Json::parse(R"({"error":"W1215 warning: x","osqueryResult":[]})"), "osQuery.partialSuccess"},
      {"warning and nothing", outcome("", "warn\n"), Json::parse(R"({"error":"warn"})"),
       "osQuery.fail"},
      {"rejected", outcome("", "Error: near \"selec\": syntax error\n", "exit status 1"),
       Json::parse(R"({"error":"Error: near selec: syntax error"})"), "osQuery.fail"},
      {"killed silently", outcome("", "", "signal: killed"),
       Json::parse(R"({"error":"signal: killed"})"), "osQuery.fail"},
      {"not started", Error("fork/exec /x/osqueryi: no such file or directory"),
       Json::parse(R"({"error":"fork/exec /x/osqueryi: no such file or directory"})"),
       "osQuery.fail"},
  };
  for (const auto& c : cases) {
    // The fixture shares the metrics across cases, so they are cleared each time; the executor and
    // runner are made fresh.
    metrics_.counts.clear();
    auto ex = make();
    runner_->answers.emplace("q", c.answer);
    auto crp = packetWith({"q"});
    ASSERT_TRUE(ex.ExecuteIncomingCRP(crp).ok());
    ASSERT_EQ(crp.response["q"].size(), 1u) << c.name;
    EXPECT_EQ(crp.response["q"][0].dump(), c.want.dump()) << c.name;
    EXPECT_EQ(metrics_.counts[c.metric], 1) << c.name;
    // Per-query failures never set the packet's own error.
    EXPECT_EQ(crp.error, "") << c.name;
  }
}

TEST_F(ExecutorOSQueryTest, RefusesADashQueryAndANulWithoutRunning) {
  auto ex = make();
  // The NUL query is built with an explicit length of 16, because a string literal would stop at
  // the NUL.
  auto crp = packetWith({"--flagfile=/etc/x", std::string("select 1\0; drop", 16), "select 2"});
  ASSERT_TRUE(ex.ExecuteIncomingCRP(crp).ok());
  // Only the third query reaches the runner; the two refused ones still get records and count as
  // failures.
  ASSERT_EQ(runner_->calls.size(), 1u);
  EXPECT_EQ(runner_->calls[0][0], "select 2");
  EXPECT_EQ(crp.response["--flagfile=/etc/x"][0].dump(),
            R"({"error":"query refused: it begins with a dash"})");
  EXPECT_EQ(crp.response[std::string("select 1\0; drop", 16)][0].dump(),
            R"({"error":"query refused: it holds a NUL byte"})");
  EXPECT_EQ(metrics_.counts["osQuery.fail"], 2);
  EXPECT_EQ(metrics_.counts["osQuery.success"], 1);
}

TEST_F(ExecutorOSQueryTest, CappedOutputIsAnErrorRecord) {
  auto ex = make();
  ChildOutcome capped = outcome("[{", "");
  capped.outputCapped = true;
  runner_->answers.emplace("big", capped);
  auto crp = packetWith({"big"});
  ASSERT_TRUE(ex.ExecuteIncomingCRP(crp).ok());
  // 16777216 is kDefaultQueryOutputCap, 16 << 20, because make() leaves outputCap at its default.
  EXPECT_EQ(crp.response["big"][0].dump(), R"({"error":"osquery output exceeds 16777216 bytes"})");
  EXPECT_EQ(metrics_.counts["osQuery.fail"], 1);
}

TEST_F(ExecutorOSQueryTest, IdenticalQueriesShareOneRecord) {
  auto ex = make();
  int n = 0;
  // Each run replaces the answer, so the first call yields [1] and the second [2].
  runner_->onRun = [this, &n] {
    runner_->answers.insert_or_assign("q", outcome("[" + std::to_string(++n) + "]", ""));
  };
  auto crp = packetWith({"q", "q"});
  ASSERT_TRUE(ex.ExecuteIncomingCRP(crp).ok());
  ASSERT_EQ(crp.response.size(), 1u);
  // Both runs happen, but the map keeps one entry, and the second record has replaced the first.
  EXPECT_EQ(crp.response["q"][0].dump(), R"({"osqueryResult":[2]})");
}

TEST_F(ExecutorOSQueryTest, EmptyListCountsOnlyTheRunTime) {
  auto ex = make();
  auto crp = packetWith({});
  ASSERT_TRUE(ex.ExecuteIncomingCRP(crp).ok());
  EXPECT_TRUE(crp.response.empty());
  // Only the run-time metric appears: with no query there is no success or fail count, not even a
  // zero.
  EXPECT_EQ(metrics_.counts.size(), 1u);
  EXPECT_EQ(metrics_.counts.count("osQuery.accumulatedRunTimeInSecond"), 1u);
}

TEST_F(ExecutorOSQueryTest, NoPathFailsEveryQueryInThePacket) {
  auto ex = make([] { return Result<std::string>(Error("readlink /proc/self/exe: gone")); });
  auto crp = packetWith({"a", "b"});
  ASSERT_TRUE(ex.ExecuteIncomingCRP(crp).ok());
  EXPECT_EQ(crp.error, "Error building osquery path: readlink /proc/self/exe: gone");
  // Both queries count as failed and the runner is never called, because the path fails before the
  // loop.
  EXPECT_EQ(metrics_.counts["osQuery.fail"], 2);
  EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(ExecutorOSQueryTest, AStopEndsThePacketAfterTheRunningQuery) {
  auto ex = make();
  // The stop comes during the first query's run; the check after its record is stored ends the
  // loop before "b".
  runner_->onRun = [this] { stop_.request_stop(); };
  auto crp = packetWith({"a", "b"});
  ASSERT_TRUE(ex.ExecuteIncomingCRP(crp).ok());
  EXPECT_EQ(runner_->calls.size(), 1u);
}

TEST_F(ExecutorOSQueryTest, OtherCommandsAreLeftAlone) {
  auto ex = make();
  auto crp = packetWith({"a"});
  crp.command = std::string(packet::kCommandFetchFiles);
  ASSERT_TRUE(ex.ExecuteIncomingCRP(crp).ok());
  EXPECT_TRUE(runner_->calls.empty());
  EXPECT_TRUE(crp.response.empty());
  // No timing metric either, because the command check comes before the timed run.
  EXPECT_TRUE(metrics_.counts.empty());
}

}  // namespace
}  // namespace brantle::osquery
