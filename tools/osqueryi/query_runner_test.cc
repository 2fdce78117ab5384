/*
 * Tests RunQuery against a temporary folder laid out like a host root, with passwd, os-release,
 * one process under proc/42, meminfo and machine-id. The tests check the text-typed JSON values,
 * SQLite's error text and exit status for bad queries, and that no rows still gives an empty
 * array.
 */
#include "tools/osqueryi/query_runner.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace osqueryi {
namespace {

class QueryRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.WriteFile(
        "etc/passwd",
        "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000:Alice:/home/alice:/bin/sh\n");
    tmp_.WriteFile("etc/os-release",
                   "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"
                   "VERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\n");
    tmp_.WriteFile("proc/42/status",
                   "Name:\tdaemon\nState:\tS (sleeping)\nPPid:\t1\n"
                   "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nVmRSS:\t  100 kB\n");
    // The explicit length 14 keeps the NUL separators that a plain literal would stop at; the
    // processes test expects them joined with spaces as "daemon --flag".
    tmp_.WriteFile("proc/42/cmdline", std::string("daemon\0--flag\0", 14));
    tmp_.WriteFile("proc/meminfo", "MemTotal:       2048 kB\n");
    tmp_.WriteFile("etc/machine-id", "abc\n");
  }
  QueryOutput run(const std::string& sql) { return RunQuery(sql, tmp_.path().string()); }
  testing_support::TempDir tmp_;
};

TEST_F(QueryRunnerTest, AnswersRealSqlWithTextValues) {
  // uid comes back as the text "1000", not a number, because RunQuery emits every column as text.
  auto out = run("select username, uid from users where uid >= 1000 order by uid");
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(nlohmann::json::parse(out.out),
            nlohmann::json::parse(R"([{"username":"alice","uid":"1000"}])"));
}

TEST_F(QueryRunnerTest, FillsProcessesOsVersionAndSystemInfo) {
  auto procs =
      nlohmann::json::parse(run("select pid, name, cmdline, resident_size from processes").out);
  // resident_size 102400 is VmRSS 100 kB times 1024, as the expected row shows.
  EXPECT_EQ(
      procs,
      nlohmann::json::parse(
          R"([{"pid":"42","name":"daemon","cmdline":"daemon --flag","resident_size":"102400"}])"));
  auto os = nlohmann::json::parse(run("select name, major, platform from os_version").out);
  EXPECT_EQ(os[0]["name"], "Debian GNU/Linux");
  EXPECT_EQ(os[0]["major"], "12");
  auto sys = nlohmann::json::parse(run("select physical_memory, uuid from system_info").out);
  // physical_memory 2097152 is MemTotal 2048 kB times 1024; uuid is the machine-id without its
  // trailing newline.
  EXPECT_EQ(sys[0]["physical_memory"], "2097152");
  EXPECT_EQ(sys[0]["uuid"], "abc");
}

TEST_F(QueryRunnerTest, ABadQueryIsAnErrorWithExitStatusOne) {
  auto out = run("selec * from users");
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_EQ(out.out, "");
  // The reason is SQLite's own message behind the "Error: " prefix, and nothing reaches out.out.
  EXPECT_EQ(out.err, "Error: near \"selec\": syntax error\n");
  EXPECT_EQ(run("select * from nope").err, "Error: no such table: nope\n");
}

TEST_F(QueryRunnerTest, NoRowsIsAnEmptyArray) {
  // Comparing uid with the string 'none' matches no row, so the output must still parse as an
  // empty array.
  auto out = run("select * from users where uid = 'none'");
  EXPECT_EQ(out.exitCode, 0);
  EXPECT_EQ(nlohmann::json::parse(out.out), nlohmann::json::array());
}

}  // namespace
}  // namespace osqueryi
