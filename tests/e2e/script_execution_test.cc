// Signed scripts from the platform's queue to their archived results.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tests/e2e/peak_memory.h"
#include "tests/e2e/platform_fixture.h"
#include "tests/e2e/zip_entries.h"

namespace e2e {
namespace {

using json = nlohmann::json;
using testing_support::ReadFileOrEmpty;
using testing_support::WaitUntil;
namespace fs = std::filesystem;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ScriptTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (IsSkipped()) return;
    StartSimulator();
    // The host's certificate file carries the simulator's script-signing intermediate after the
    // host's own certificate, as the platform's issued chains do.
    std::ofstream(host_->bootstrapCommon() / "ssl" / "client.crt", std::ios::app)
        << ReadFileOrEmpty(host_->scratch() / "sim" / "signer.crt");
  }

  json Sign(const std::string& document, int64_t expiry) {
    std::string out;
    EXPECT_EQ(admin().Request("POST", "/admin/sign-script?expiry=" + std::to_string(expiry),
                              document, &out),
              200);
    return json::parse(out);
  }

  // A signing authority of the test's own, made with the openssl command line: an RSA
  // intermediate issued by the simulator's root, added to the host's certificate file. Returns
  // the signed record for `document` (signature over the Base64 of the canonical JSON).
  json SignWithOpensslRsa(const std::string& document, int64_t expiry) {
    const fs::path dir = host_->scratch() / "rsa";
    fs::create_directories(dir);
    std::ofstream(dir / "doc") << document;
    std::ofstream(dir / "ca.ext") << "basicConstraints=critical,CA:TRUE\n";
    const std::string sim = (host_->scratch() / "sim").string();
    const std::string d = dir.string();
    const std::string script =
        "set -e; cd " + d +
        "; openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null"
        "; openssl req -new -key rsa.key -subj '/CN=Independent Script Signer' -out rsa.csr"
        "; openssl x509 -req -in rsa.csr -CA " +
        sim + "/ca.crt -CAkey " + sim +
        "/ca.key -CAcreateserial -days 2 -extfile ca.ext -out rsa.crt 2>/dev/null"
        "; sum=$(openssl dgst -sha256 -r doc | cut -d' ' -f1); printf %s \"$sum\" > sum"
        "; printf '{\"sha256Checksum\":\"%s\",\"expiry\":%s}' \"$sum\" " +
        std::to_string(expiry) +
        " | openssl base64 -A > msg"
        "; openssl dgst -sha256 -sign rsa.key -out sig.bin msg; openssl base64 -A -in sig.bin > "
        "sig";
    EXPECT_EQ(std::system(script.c_str()), 0);
    std::ofstream(host_->bootstrapCommon() / "ssl" / "client.crt", std::ios::app)
        << ReadFileOrEmpty(dir / "rsa.crt");
    return json{{"sha256Checksum", ReadFileOrEmpty(dir / "sum")},
                {"expiry", expiry},
                {"signature", ReadFileOrEmpty(dir / "sig")}};
  }

  json Command(const std::string& invocation, const json& commandData, const json& signedRecord,
               int timeoutSeconds) {
    return json{{"invocationID", invocation},
                {"destination", "script-results"},
                {"command",
                 {{"cmdType", "run-script"},
                  {"invocationType", "<platform>-script"},
                  {"commandData", commandData},
                  {"parameters",
                   {{"signature", signedRecord["signature"]},
                    {"security",
                     {{"sha256Checksum", signedRecord["sha256Checksum"]},
                      {"expiry", signedRecord["expiry"]}}},
                    {"timeoutSeconds", timeoutSeconds}}}}}};
  }

  json Completed(const std::string& invocation) {
    return admin().WaitFor("/admin/status-reports", [&](const json& r) {
      return r["invocationId"] == invocation && r["body"].is_object() &&
             r["body"]["status"] == "COMPLETED";
    });
  }

  // The archive's entries, name to bytes.
  std::map<std::string, std::string> Archive(const json& report) {
    std::map<std::string, std::string> out;
    const auto& refs = report["body"]["uploads"];
    if (!refs.is_array() || refs.size() != 1) {
      ADD_FAILURE() << report.dump();
      return out;
    }
    std::string bytes;
    EXPECT_EQ(
        admin().Request("GET", "/admin/uploads/" + refs[0]["key"].get<std::string>(), "", &bytes),
        200);
    const bool opened = ForEachZipEntry(bytes, [&](zip_t* za, zip_uint64_t i) {
      zip_stat_t st;
      zip_stat_index(za, i, 0, &st);
      std::string data(st.size, '\0');
      zip_file_t* f = zip_fopen_index(za, i, 0);
      zip_fread(f, data.data(), st.size);
      zip_fclose(f);
      out[st.name] = data;
    });
    if (!opened) ADD_FAILURE() << "not a zip archive";
    return out;
  }

  // Processes whose command line runs `sleep <n + 1>` ... `sleep <n + 9>` (the sleeps themselves
  // and `timeout` around one).
  static std::vector<pid_t> Marked(int n) {
    std::vector<pid_t> pids;
    const std::string nul(1, '\0');
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string cmdline = ReadFileOrEmpty(e.path() / "cmdline");
      for (int i = 1; i <= 9; ++i) {
        if (cmdline.find("sleep" + nul + std::to_string(n + i) + nul) != std::string::npos) {
          pids.push_back(std::atoi(e.path().filename().c_str()));
          break;
        }
      }
    }
    return pids;
  }
};

TEST_F(ScriptTest, InlineFetchedCachedAndRefusedScripts) {
  const std::string inlineDoc =
      R"({"requiredShell":["zsh","bash"],"commands":[)"
      R"({"execute":"echo hello; echo oops >&2","metadata":{"step":"one","exit_val":7}},)"
      R"({"execute":"exit 4"}]})";
  const std::string fetchedDoc = R"({"commands":[{"execute":"echo from the platform"}]})";
  const json inlineSig = Sign(inlineDoc, Now() + 3600);
  const json fetchedSig = Sign(fetchedDoc, Now() + 3600);
  ASSERT_EQ(admin().Post("/admin/scripts", fetchedDoc), 200);

  ASSERT_EQ(admin().Post("/admin/commands",
                         Command("inv-inline", json::array({inlineDoc}), inlineSig, 30).dump()),
            202);
  ASSERT_EQ(
      admin().Post("/admin/commands", Command("inv-fetched", json::array(), fetchedSig, 30).dump()),
      202);
  ASSERT_EQ(
      admin().Post("/admin/commands", Command("inv-cached", json::array(), fetchedSig, 30).dump()),
      202);
  json forged = inlineSig;
  forged["signature"] = fetchedSig["signature"];
  ASSERT_EQ(admin().Post("/admin/commands",
                         Command("inv-forged", json::array({inlineDoc}), forged, 30).dump()),
            202);
  ASSERT_EQ(
      admin().Post(
          "/admin/commands",
          Command("inv-expired", json::array({inlineDoc}), Sign(inlineDoc, Now() - 60), 30).dump()),
      202);
  const std::string rsaDoc = R"({"commands":[{"execute":"echo signed elsewhere"}]})";
  ASSERT_EQ(admin().Post("/admin/commands", Command("inv-openssl-rsa", json::array({rsaDoc}),
                                                    SignWithOpensslRsa(rsaDoc, Now() + 3600), 30)
                                                .dump()),
            202);
  auto brantle = StartBrantle();

  const json inlineDone = Completed("inv-inline");
  ASSERT_FALSE(inlineDone.is_null()) << Log();
  EXPECT_EQ(inlineDone["body"]["message"], "success");
  auto files = Archive(inlineDone);
  ASSERT_TRUE(files.count("remote_execution.json")) << Log();
  const json result = json::parse(files["remote_execution.json"]);
  EXPECT_EQ(result["version"], 1);
  EXPECT_EQ(result["type"], "scriptExecution");
  ASSERT_EQ(result["command_responses"].size(), 2u);
  const json& first = result["command_responses"][0];
  EXPECT_EQ(first["exit_val"], 0);
  EXPECT_EQ(first["completed"], true);
  EXPECT_EQ(first["step"], "one");
  EXPECT_EQ(files[first["stdout_path"].get<std::string>()], "hello\n");
  EXPECT_EQ(files[first["stderr_path"].get<std::string>()], "oops\n");
  const json& second = result["command_responses"][1];
  EXPECT_EQ(second["exit_val"], 4);
  EXPECT_FALSE(second.contains("stdout_path"));
  EXPECT_FALSE(second.contains("stderr_path"));
  EXPECT_EQ(files.size(), 3u);

  const json uploads = admin().Get("/admin/uploads");
  ASSERT_FALSE(uploads.empty());
  EXPECT_EQ(uploads[0]["eventType"], "linux");
  EXPECT_EQ(uploads[0]["eventSubtype"], "inv-inline");
  EXPECT_EQ(uploads[0]["fileExtension"], "zip");
  EXPECT_EQ(uploads[0]["compressed"], false);

  for (const char* inv : {"inv-fetched", "inv-cached"}) {
    const json done = Completed(inv);
    ASSERT_FALSE(done.is_null()) << Log();
    EXPECT_EQ(done["body"]["message"], "success");
    auto archive = Archive(done);
    const json doc = json::parse(archive["remote_execution.json"]);
    EXPECT_EQ(archive[doc["command_responses"][0]["stdout_path"].get<std::string>()],
              "from the platform\n");
  }
  // Fetched once; the second run was served from the owner-only cache.
  EXPECT_EQ(
      admin()
          .Get("/admin/requests?path=/v1/forward/endpoint-script-execution-service-get-script")
          .size(),
      1u);
  const fs::path cached =
      common_ / "script_cache" / fetchedSig["sha256Checksum"].get<std::string>();
  EXPECT_EQ(ReadFileOrEmpty(cached), fetchedDoc);
  EXPECT_EQ(fs::status(cached).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const json forgedDone = Completed("inv-forged");
  ASSERT_FALSE(forgedDone.is_null()) << Log();
  EXPECT_EQ(forgedDone["body"]["message"],
            // The last trusted signer tried is the RSA one; its error is the one reported.
            "The Signature is invalid, error: rsa: verification error");
  const json expiredDone = Completed("inv-expired");
  ASSERT_FALSE(expiredDone.is_null()) << Log();
  EXPECT_EQ(expiredDone["body"]["message"],
            "The signature of the script to be executed is expired, error: the command is expired");
  const json rsaDone = Completed("inv-openssl-rsa");
  ASSERT_FALSE(rsaDone.is_null()) << Log();
  EXPECT_EQ(rsaDone["body"]["message"], "success");
  auto rsaFiles = Archive(rsaDone);
  EXPECT_EQ(
      rsaFiles[json::parse(rsaFiles["remote_execution.json"])["command_responses"][0]["stdout_path"]
                   .get<std::string>()],
      "signed elsewhere\n");
  EXPECT_EQ(admin().Get("/admin/uploads").size(), 4u);

  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(10)), 0) << Log();
}

// Every way out of the shell's process group: timeout's own group, a new session, a double fork,
// a job-control group, then a foreground sleep that holds the command. `n` marks the processes.
std::string EscapingScript(int n) {
  const auto sleep = [&](int i) { return "sleep " + std::to_string(n + i); };
  return R"({"commands":[{"execute":"timeout 600 )" + sleep(1) + " & setsid " + sleep(2) + " & (" +
         sleep(3) + " &); set -m; " + sleep(4) + " & " + sleep(5) +
         R"("},{"execute":"echo never"}]})";
}

TEST_F(ScriptTest, NoProcessOfAKilledScriptSurvivesTimeoutOrShutdown) {
  const std::string timedOutScript = EscapingScript(62170);
  ASSERT_EQ(admin().Post("/admin/commands", Command("inv-timeout", json::array({timedOutScript}),
                                                    Sign(timedOutScript, Now() + 3600), 2)
                                                .dump()),
            202);
  const std::string heldScript = EscapingScript(62180);
  ASSERT_EQ(admin().Post("/admin/commands", Command("inv-shutdown", json::array({heldScript}),
                                                    Sign(heldScript, Now() + 3600), 60)
                                                .dump()),
            202);
  auto brantle = StartBrantle();

  const json timedOut = Completed("inv-timeout");
  ASSERT_FALSE(timedOut.is_null()) << Log();
  EXPECT_EQ(timedOut["body"]["message"], "success");
  const json result = json::parse(Archive(timedOut)["remote_execution.json"]);
  ASSERT_EQ(result["command_responses"].size(), 1u) << result.dump();
  EXPECT_EQ(result["command_responses"][0]["completed"], false);
  EXPECT_EQ(result["command_responses"][0]["exit_val"], 1);
  EXPECT_TRUE(LogHas("Script execution time exceeded"));
  EXPECT_TRUE(WaitUntil([] { return Marked(62170).empty(); }, std::chrono::seconds(5)))
      << Marked(62170).size() << " processes of the killed script survive";

  // The second script is running: a stop kills all of it, and the broker waits for that.
  ASSERT_TRUE(WaitUntil([] { return Marked(62180).size() >= 6; })) << Log();
  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(10)), 0) << Log();
  EXPECT_TRUE(Marked(62180).empty())
      << Marked(62180).size() << " processes of the stopped script survive";
  EXPECT_TRUE(LogHas("Context cancelled: context canceled"));
  bool leftovers = false;
  if (fs::exists(common_ / "temp")) {
    for (const auto& e : fs::directory_iterator(common_ / "temp")) {
      leftovers |= e.path().filename().string().starts_with("script-execution-result-");
    }
  }
  EXPECT_FALSE(leftovers);
  for (int n : {62170, 62180}) {
    for (pid_t pid : Marked(n)) ::kill(pid, SIGKILL);
  }
}

TEST_F(ScriptTest, ABrokerKilledMidScriptEndsItsProcessesAtItsNextStart) {
  const std::string script = EscapingScript(62190);
  ASSERT_EQ(
      admin().Post(
          "/admin/commands",
          Command("inv-killed", json::array({script}), Sign(script, Now() + 3600), 600).dump()),
      202);
  auto brantle = StartBrantle();
  ASSERT_TRUE(WaitUntil([] { return Marked(62190).size() >= 6; }, std::chrono::seconds(60)))
      << Log();
  // The broker keeps the run's processes on disk (refreshed every second): wait until they are
  // all there, then kill the broker without a chance to clean up.
  const fs::path ledger = common_ / "script_processes";
  ASSERT_TRUE(WaitUntil([&] {
    const std::string recorded = ReadFileOrEmpty(ledger);
    for (pid_t pid : Marked(62190)) {
      if (recorded.find(std::to_string(pid) + " ") == std::string::npos) return false;
    }
    return true;
  }));
  EXPECT_EQ(fs::status(ledger).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  brantle->Signal(SIGKILL);
  brantle->Wait(std::chrono::seconds(10));
  ASSERT_GE(Marked(62190).size(), 6u) << "the processes outlive the broker that started them";
  const auto runFolders = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(common_ / "temp", ec)) {
      n += e.path().filename().string().starts_with("script-execution-result-") ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(runFolders(), 1);

  auto next = StartBrantle();
  EXPECT_TRUE(WaitUntil([] { return Marked(62190).empty(); }, std::chrono::seconds(10)))
      << Marked(62190).size() << " processes of the script survive the next start\n"
      << Log();
  EXPECT_TRUE(WaitForLog("processes left by a script of the previous run")) << Log();
  EXPECT_TRUE(WaitUntil([&] { return runFolders() == 0; })) << Log();
  EXPECT_FALSE(fs::exists(ledger));
  EXPECT_EQ(ReadFileOrEmpty("/var/run/com.orvane.pelorin.pid"), std::to_string(next->pid()));
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(std::chrono::seconds(10)), 0) << Log();
  for (pid_t pid : Marked(62190)) ::kill(pid, SIGKILL);
}

TEST_F(ScriptTest, LargeOutputsLeaveTheBrokersMemoryAlone) {
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer's quarantine and shadow memory say nothing of the broker's own use; the
  // normal build measures it.
  GTEST_SKIP() << "memory figures are the sanitizer's under AddressSanitizer";
#endif
  // 200 MB that no compressor shrinks, archived and uploaded: the broker streams it throughout.
  // (The simulator takes uploads up to 512 MiB.)
  const std::string big = R"({"commands":[{"execute":"head -c 200000000 /dev/urandom"}]})";
  ASSERT_EQ(
      admin().Post("/admin/commands",
                   Command("inv-big", json::array({big}), Sign(big, Now() + 3600), 300).dump()),
      202);
  auto brantle = StartBrantle();
  // The broker is idle until its first beacon takes the script.
  ASSERT_TRUE(WaitForLog("Proceeding to BeaconAtIntervals")) << Log();
  const int64_t scriptBase = ResetPeakKiB(brantle->pid());
  const auto done = [&](const std::string& invocation) {
    return admin().WaitFor(
        "/admin/status-reports",
        [&](const json& r) {
          return r["invocationId"] == invocation && r["body"].is_object() &&
                 r["body"]["status"] == "COMPLETED";
        },
        std::chrono::seconds(120));
  };
  const json bigDone = done("inv-big");
  const int64_t scriptGrowth = StatusKiB(brantle->pid(), "VmHWM") - scriptBase;
  ASSERT_FALSE(bigDone.is_null()) << Log();
  EXPECT_EQ(bigDone["body"]["message"], "success");
  const json uploads = admin().Get("/admin/uploads");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_GT(uploads[0]["size"].get<uint64_t>(), 200'000'000u);
  std::cout << "peak RSS growth of the broker for a 200 MB script output: " << scriptGrowth
            << " KiB\n";
  EXPECT_LT(scriptGrowth, 16 * 1024);

  // A query printing about 200 MB: past the output cap, an error record, little memory.
  const std::string rows =
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000000) "
      "select i, hex(randomblob(40)) as pad from n";
  const int64_t queryBase = ResetPeakKiB(brantle->pid());
  ASSERT_EQ(admin().Post("/admin/commands", json{{"invocationID", "inv-rows"},
                                                 {"destination", "results"},
                                                 {"command",
                                                  {{"cmdType", "query"},
                                                   {"invocationType", "query"},
                                                   {"commandData", {rows}},
                                                   {"parameters", json::object()}}}}
                                                .dump()),
            202);
  const json rowsDone = done("inv-rows");
  const int64_t queryGrowth = StatusKiB(brantle->pid(), "VmHWM") - queryBase;
  ASSERT_FALSE(rowsDone.is_null()) << Log();
  EXPECT_EQ(rowsDone["body"]["message"], "osquery output exceeds 16777216 bytes");
  std::cout << "peak RSS growth of the broker for a 200 MB query output: " << queryGrowth
            << " KiB\n";
  EXPECT_LT(queryGrowth, 64 * 1024);

  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(10)), 0) << Log();
}

TEST_F(ScriptTest, FillingTheDiskStopsTheScriptAndLeavesNothingBehind) {
  // The broker's folder (its working folder, whose disk sets the budget, and its common folder
  // with the temp folder) on a small file system of its own: the budget is half of the 8 MB, and
  // the script's output (random, so it does not compress) is more than that. The broker empties
  // and makes its temp folder itself.
  const fs::path brantleFolder = common_.parent_path();
  ASSERT_EQ(
      ::mount("tmpfs", brantleFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700"),
      0)
      << std::strerror(errno);
  fs::create_directories(common_);
  (void)host_->releaseFolder("brantle");
  const fs::path temp = common_ / "temp";
  const std::string filler =
      R"({"commands":[{"execute":"head -c 6000000 /dev/urandom; sleep 975"},)"
      R"({"execute":"echo never"}]})";
  ASSERT_EQ(admin().Post(
                "/admin/commands",
                Command("inv-disk", json::array({filler}), Sign(filler, Now() + 3600), 120).dump()),
            202);
  auto brantle = StartBrantle();

  const json done = admin().WaitFor(
      "/admin/status-reports",
      [](const json& r) {
        return r["invocationId"] == "inv-disk" && r["body"].is_object() &&
               r["body"]["status"] != "RECEIVED";
      },
      std::chrono::seconds(60));
  ASSERT_FALSE(done.is_null()) << Log();
  EXPECT_EQ(done["body"]["message"], "Script execution cancelled: disk space limit reached")
      << done.dump();
  EXPECT_TRUE(WaitUntil([] { return Marked(974).empty(); })) << Log();
  EXPECT_TRUE(!fs::exists(temp) || fs::is_empty(temp));
  EXPECT_TRUE(brantle->Running());

  brantle->Signal(SIGTERM);
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(10)), 0) << Log();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST_F(PlatformTest, UnusableScriptCacheEndsTheBrokerInOrder) {
  // A file where the cache folder belongs: the broker cannot set up its script executor.
  fs::create_directories(common_);
  std::ofstream(common_ / "script_cache") << "not a folder";
  auto brantle = StartBrantle();
  EXPECT_EQ(brantle->Wait(std::chrono::seconds(20)), 1) << Log();
  EXPECT_TRUE(LogHas("Could Not Create Cache Directory: ")) << Log();
  // The exit actions ran: the instance lock is gone.
  EXPECT_FALSE(fs::exists("/var/run/com.orvane.pelorin.pid"));
}

}  // namespace
}  // namespace e2e
