/*
 * Tests the run-script executor from the packet down to the uploaded archive, with a fake platform
 * client, metrics recorder and verifier in place of the real ones. The `ExecutorTest` fixture
 * builds one executor per test over a temp directory holding the cache and the temp folder. Each
 * test builds a packet with `Packet`, passes it through `Run` and then checks the error text,
 * metric counts, fetches, uploads and the unzipped files. `FakeClockExecutorTest` swaps in a fake
 * clock so that limits pass at once, and the standalone tests cover the timeout watcher, the zip
 * writer, the document parser and the result records.
 */
#include "brantle/scriptexec/executor_script_execution.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "brantle/profiler/disk_space_profiler.h"
#include "brantle/scriptexec/result_document.h"
#include "brantle/scriptexec/script_command_data.h"
#include "brantle/scriptexec/timeout_watcher.h"
#include "brantle/scriptexec/zip_directory.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace brantle::scriptexec {
namespace {

using common::Error;
using common::Result;
using common::Status;
namespace fs = std::filesystem;

// Records each fetch and each upload so tests can check how often and with what arguments the
// executor reached the platform; the methods not called by the executor return errors.
class FakeSdk final : public platformclient::IngressSDK {
 public:
  Result<std::string> ConsumeRequestForwardAPI(std::stop_token, const std::string&,
                                               const std::string&, int) override {
    return Error("unused");
  }
  Result<std::string> ConsumeRequestForwardAPIWithURL(
      std::stop_token, const std::string& url, const std::string& clientID,
      const std::string& method, const std::string& payload,
      const platformclient::HeaderFields& headers) override {
    // Flattens one fetch to "url clientID method payload content-type", the form
    // `FetchedByChecksumThenServedFromCache` compares against; `at` throws if the header is
    // absent.
    fetches.push_back(url + " " + clientID + " " + method + " " + payload + " " +
                      headers.at("Content-Type"));
    // An empty `script` stands for a platform that does not know the checksum, which the
    // `NotFetchable` case relies on.
    if (script.empty()) return Error("404 no such script");
    return script;
  }
  Result<std::vector<platformclient::ComponentConfig>> GetComponentConfig(
      std::stop_token, const std::string&, const std::vector<platformclient::ComponentConfigHash>&,
      const std::string&) override {
    return Error("unused");
  }
  void ReportInvocationStatus(
      std::stop_token, const std::string&, const std::string&, const std::string&,
      const std::string&,
      const std::optional<std::vector<platformclient::StorageResponse>>&) override {}
  void SetDebugEnabled(bool) override {}
  Result<platformclient::StorageResponse> UploadDataToS3(
      std::stop_token, const std::string& destination, const std::string& clientID,
      const std::string& invocationType, const std::string& invocationID, const std::string& data,
      const std::string& extension, bool compress) override {
    uploads.push_back({destination, clientID, invocationType, invocationID, data, extension});
    // The archive must reach this call with compress off.
    EXPECT_FALSE(compress);
    if (failUpload) return Error("503");
    return platformclient::StorageResponse{"u1", "k1", "b1"};
  }
  struct Upload {
    std::string destination, clientID, invocationType, invocationID, data, extension;
  };
  std::string script;
  bool failUpload = false;
  std::vector<std::string> fetches;
  std::vector<Upload> uploads;
};

class FakeMetrics final : public metrics::MetricsRecorder {
 public:
  // Counters add up across a run, while inserted metrics keep only the last value, so `sets` holds
  // final gauges such as the temp space limit.
  void IncrementMetric(const std::string& key, int64_t value) override { counts[key] += value; }
  void InsertMetric(const std::string& key, int64_t value) override { sets[key] = value; }
  void AddTags(const std::map<std::string, std::string>&) override {}
  Status SendMetricsNow() override {
    ++sends;
    return Status::Ok();
  }
  std::map<std::string, int64_t> counts;
  std::map<std::string, int64_t> sets;
  int sends = 0;
};

// Signature and expiry as configured; the checksum check is the real one.
class FakeVerifier final : public sigverify::CommandDataVerifier {
 public:
  Status VerifySignature(const std::string& signature, const packet::Security&) const override {
    if (signature != "good") return Error("signature is not valid");
    return Status::Ok();
  }
  Status VerifyCommandNotExpired(int64_t expiry) const override {
    // Any expiry below 100 counts as expired; `Packet` uses 4000000000 and the `Expired` case uses
    // 5.
    if (expiry < 100) return Error("the command is expired");
    return Status::Ok();
  }
  Status VerifyCommandChecksum(const std::string& checksum, std::string_view data) const override {
    // A real SHA-256 comparison, so changing even one byte of the document (as `ChecksumMismatch`
    // does) makes the check fail.
    if (sigverify::Sha256Hex(data) != checksum) return Error("checksum validation failed");
    return Status::Ok();
  }
};

// Opens an archive held in memory with libzip and returns entry name to contents, also asserting
// that every entry is deflated.
std::map<std::string, std::string> Unzip(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The last argument 0 stops libzip from freeing `bytes`, which stays alive until `zip_close`.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  std::map<std::string, std::string> out;
  // When opening fails the source is still ours, so it is freed here before returning an empty
  // map.
  if (za == nullptr) {
    ADD_FAILURE() << "not a zip archive";
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_close(za);
  return out;
}

// Gives the archive name the executor uses for a command's output: "data/", the FNV-1 64 hash of
// the decimal command index, then ".stdout" or ".stderr". Index 0 hashes the string "0".
std::string Name(int index, const char* ext) {
  return "data/" + std::to_string(Fnv1Hash64(std::to_string(index))) + ext;
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sweep stays off so that no background pass changes cache entries while a test inspects
    // them.
    auto cache = scriptcache::ChecksumFileTTLCache::New(
        {.directory = (tmp_.path() / "cache").string(), .startSweep = false}, clock_);
    ASSERT_TRUE(cache);
    cache_ = cache->get();
    profiler::Profilers profilers;
    profilers["diskSpace"] = std::make_unique<profiler::DiskSpaceProfiler>();
    // `useFakeClock_` is read here, so derived fixtures must set it in their constructor, which
    // runs before `SetUp`. Only the disk space profiler is given and `procTable` is null. The
    // profiler ticks always use the real clock.
    exec_ = std::make_unique<ExecutorScriptExecution>(ExecutorScriptExecution::Deps{
        .ctx = root_.get_token(),
        .metricsHandler = metrics_,
        .sdkClient = sdk_,
        .wg = wg_,
        .commandDataVerifier = std::make_unique<FakeVerifier>(),
        .cache = std::move(*cache),
        .procTable = nullptr,
        .profilers = std::move(profilers),
        .clock = useFakeClock_ ? static_cast<common::Clock&>(fake_) : clock_,
        .tickerClock = clock_,
        .tempFolder = (tmp_.path() / "temp").string(),
        .clientID = [] { return std::string("cid"); },
        .diskFreeBytes = [this] { return freeBytes_; },
        .memUsageKB = [] { return int64_t{42}; },
    });
  }

  packet::CommandRequestPacket Packet(const std::string& document, bool inline_ = true) {
    packet::CommandRequestPacket crp;
    crp.invocationID = "inv-1";
    crp.command = std::string(packet::kCommandExecuteScript);
    // An empty vector, unlike a reset optional, means "fetch by checksum"; a reset optional is the
    // `NilCommandData` failure.
    crp.commandData = inline_ ? std::vector<std::string>{document} : std::vector<std::string>{};
    // The checksum is always taken over `document`, so inline and fetched runs both pass
    // verification unless a test changes it.
    crp.signatureVerificationData =
        packet::SignatureVerificationData{"good", {sigverify::Sha256Hex(document), 4000000000}};
    crp.executeScriptThrottlingData["timeoutSeconds"] = 60;
    crp.destination = "results";
    crp.invocationType = "script-<platform>-run";
    return crp;
  }

  // The call returns success even when the run fails; failures are reported only through
  // `crp.error` and metrics.
  packet::CommandRequestPacket Run(packet::CommandRequestPacket crp) {
    EXPECT_TRUE(exec_->ExecuteIncomingCRP(crp));
    return crp;
  }

  bool TempFolderEmpty() const {
    const auto temp = tmp_.path() / "temp";
    return !fs::exists(temp) || fs::is_empty(temp);
  }

  testing_support::TempDir tmp_;
  common::RealClock clock_;
  testing_support::FakeClock fake_;  // expiry and time limit pass at once on it
  bool useFakeClock_ = false;
  std::stop_source root_;
  WaitGroup wg_;
  FakeSdk sdk_;
  FakeMetrics metrics_;
  scriptcache::ChecksumFileTTLCache* cache_ = nullptr;
  // 100 GiB free, so the default limit of 2000000000 applies; see `HalfOfFreeSpaceIsTheLimit` for
  // the other case.
  uint64_t freeBytes_ = uint64_t{100} << 30;
  std::unique_ptr<ExecutorScriptExecution> exec_;
};

// The first command writes to both streams and claims `exit_val` 99 in its metadata; the second
// writes nothing and exits 3.
constexpr char kTwoCommands[] = R"({"requiredShell":["zsh","sh"],"commands":[
  {"execute":"echo hi; echo err >&2","metadata":{"name":"first","exit_val":99}},
  {"execute":"exit 3","metadata":{"b":[1,2]}}]})";

TEST_F(ExecutorTest, InlineScriptRunsArchivesAndUploads) {
  auto crp = Run(Packet(kTwoCommands));
  EXPECT_EQ(crp.error, "");
  EXPECT_TRUE(crp.response.empty());
  ASSERT_EQ(sdk_.uploads.size(), 1u);
  const auto& up = sdk_.uploads[0];
  EXPECT_EQ(up.destination, "results");
  EXPECT_EQ(up.clientID, "cid");
  // The upload type is "linux" even though the packet carries another invocation type.
  EXPECT_EQ(up.invocationType, "linux");
  EXPECT_EQ(up.invocationID, "inv-1");
  EXPECT_EQ(up.extension, "zip");
  ASSERT_EQ(crp.uploads.size(), 1u);
  EXPECT_EQ(crp.uploads[0].Key, "k1");
  auto files = Unzip(up.data);
  // The real exit status, 0, replaces the metadata's 99 in the record below, while "name" is kept.
  EXPECT_EQ(files[Name(0, ".stdout")], "hi\n");
  EXPECT_EQ(files[Name(0, ".stderr")], "err\n");
  // A command that prints nothing leaves no output files and no path keys in its record.
  EXPECT_FALSE(files.count(Name(1, ".stdout")));
  EXPECT_FALSE(files.count(Name(1, ".stderr")));
  // Two output files of command 0 plus the result document.
  EXPECT_EQ(files.size(), 3u);
  // The keys of each record come out sorted, and the paths are relative to the run folder.
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"type\": \"scriptExecution\",\n"
      "  \"command_responses\": [\n"
      "   {\n"
      "    \"completed\": true,\n"
      "    \"exit_val\": 0,\n"
      "    \"name\": \"first\",\n"
      "    \"stderr_path\": \"" +
      Name(0, ".stderr") +
      "\",\n"
      "    \"stdout_path\": \"" +
      Name(0, ".stdout") +
      "\"\n"
      "   },\n"
      "   {\n"
      "    \"b\": [\n"
      "     1,\n"
      "     2\n"
      "    ],\n"
      "    \"completed\": true,\n"
      "    \"exit_val\": 3\n"
      "   }\n"
      "  ]\n"
      " }";
  EXPECT_EQ(files["remote_execution.json"], expected);
  EXPECT_EQ(metrics_.counts["scriptExecution.success"], 1);
  EXPECT_EQ(metrics_.counts["scriptExecution.fail"], 0);
  EXPECT_TRUE(metrics_.sets.count("scriptExecution.diskSpaceUsed"));
  // min(2000000000, half of 100 GiB) gives the default.
  EXPECT_EQ(metrics_.sets["scriptExecution.tempSpaceLimit"], 2000000000);
  EXPECT_EQ(metrics_.sends, 1);
  EXPECT_EQ(crp.cncComponentMemUsageBeforeRequestInKB, 42);
  EXPECT_GT(crp.executeEndTime, 0);
  EXPECT_TRUE(sdk_.fetches.empty());
  // Inline documents are never cached, and the run folder is removed after the upload.
  EXPECT_TRUE(fs::is_empty(cache_->Directory()));
  EXPECT_TRUE(TempFolderEmpty());
  // The temp folder is created owner-only (0700).
  EXPECT_EQ(fs::status(tmp_.path() / "temp").permissions() & fs::perms::all, fs::perms::owner_all);
}

// Any other command returns before the start time is set or metrics are sent.
TEST_F(ExecutorTest, OtherCommandsAreLeftAlone) {
  packet::CommandRequestPacket crp;
  crp.command = "commandOSqueryRunQuery";
  EXPECT_TRUE(exec_->ExecuteIncomingCRP(crp));
  EXPECT_EQ(crp.executeStartTime, 0);
  EXPECT_EQ(metrics_.sends, 0);
}

TEST_F(ExecutorTest, FetchedByChecksumThenServedFromCache) {
  const std::string doc = R"({"commands":[{"execute":"echo fetched"}]})";
  sdk_.script = doc;
  auto crp = Run(Packet(doc, false));
  EXPECT_EQ(crp.error, "");
  ASSERT_EQ(sdk_.fetches.size(), 1u);
  // The fetch goes through the forward API to the script service with a JSON body keyed by the
  // checksum.
  EXPECT_EQ(sdk_.fetches[0],
            "/v1/forward/endpoint-script-execution-service-get-script cid GET {\"scriptHash\":\"" +
                sigverify::Sha256Hex(doc) + "\"} application/json");
  EXPECT_TRUE(fs::exists(cache_->Directory() + "/" + sigverify::Sha256Hex(doc)));
  // Clearing the script makes any further fetch fail, so a success on the second run shows that
  // the cache served it.
  sdk_.script.clear();
  crp = Run(Packet(doc, false));
  EXPECT_EQ(crp.error, "");
  EXPECT_EQ(sdk_.fetches.size(), 1u);
  ASSERT_EQ(sdk_.uploads.size(), 2u);
  EXPECT_EQ(Unzip(sdk_.uploads[1].data)[Name(0, ".stdout")], "fetched\n");
}

// The fetched text hashes differently from the packet's checksum, so it must be refused before it
// is stored or run.
TEST_F(ExecutorTest, FetchedDocumentWithWrongChecksumIsNotCached) {
  sdk_.script = R"({"commands":[{"execute":"echo evil"}]})";
  auto crp = Run(Packet(R"({"commands":[]})", false));
  EXPECT_EQ(crp.error,
            "Could not verify the checksum of the command data, error: checksum validation failed");
  EXPECT_TRUE(fs::is_empty(cache_->Directory()));
  EXPECT_TRUE(sdk_.uploads.empty());
}

struct FailureCase {
  std::string name;
  std::function<void(packet::CommandRequestPacket&)> change;
  std::string error;
  std::string metric;
};

class ExecutorFailures : public ExecutorTest, public ::testing::WithParamInterface<FailureCase> {};

// Every failure must leave no upload, no success count and an empty temp folder, and it must bump
// exactly the named metric.
TEST_P(ExecutorFailures, EndWithTheirTextAndMetric) {
  auto crp = Packet(R"({"commands":[{"execute":"echo x"}]})");
  GetParam().change(crp);
  crp = Run(std::move(crp));
  EXPECT_EQ(crp.error, GetParam().error);
  EXPECT_EQ(metrics_.counts[GetParam().metric], 1);
  EXPECT_EQ(metrics_.counts["scriptExecution.success"], 0);
  EXPECT_TRUE(sdk_.uploads.empty());
  EXPECT_TRUE(TempFolderEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecutorFailures,
    ::testing::Values(
        FailureCase{"NilCommandData", [](auto& c) { c.commandData.reset(); },
                    "crp.commandData is nil", "scriptExecution.fail"},
        FailureCase{"InvalidSignature",
                    [](auto& c) { c.signatureVerificationData->signature = "bad"; },
                    "The Signature is invalid, error: signature is not valid",
                    "scriptExecution.validationFail"},
        FailureCase{"Expired", [](auto& c) { c.signatureVerificationData->security.expiry = 5; },
                    "The signature of the script to be executed is expired, error: the command "
                    "is expired",
                    "scriptExecution.scriptExpired"},
        FailureCase{"ChecksumMismatch", [](auto& c) { c.commandData->front() += " "; },
                    "Could not verify the checksum of the command data, error: checksum "
                    "validation failed",
                    "scriptExecution.fail"},
        FailureCase{"DuplicateMemberNames",
                    [](auto& c) {
                      // The checksum is recomputed so verification passes and the parser is what
                      // refuses "Commands", which differs from "commands" only in case.
                      c.commandData->front() =
                          R"({"commands":[{"execute":"echo a"}],"Commands":[{"execute":"id"}]})";
                      c.signatureVerificationData->security.sha256Checksum =
                          sigverify::Sha256Hex(c.commandData->front());
                    },
                    "duplicate member name \"Commands\"", "scriptExecution.fail"},
        FailureCase{"NulInCommandLine",
                    [](auto& c) {
                      // The JSON escape decodes to a NUL byte inside the command line, which the
                      // executor refuses after parsing.
                      c.commandData->front() = R"({"commands":[{"execute":"echo a\u0000id"}]})";
                      c.signatureVerificationData->security.sha256Checksum =
                          sigverify::Sha256Hex(c.commandData->front());
                    },
                    "command line holds a NUL byte", "scriptExecution.fail"},
        FailureCase{"NotFetchable", [](auto& c) { c.commandData->clear(); }, "404 no such script",
                    "scriptExecution.fail"}),
    [](const auto& info) { return info.param.name; });

// A clock whose wall time steps by `step` during the first wait; monotonic time runs on.
class SteppingClock final : public common::Clock {
 public:
  explicit SteppingClock(std::chrono::seconds step) : step_(step) {}
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return base_.Now() + offset_;
  }
  std::chrono::steady_clock::time_point SteadyNow() const override { return base_.SteadyNow(); }
  // Only the first wait shifts wall time; later waits just advance the fake base clock.
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    {
      std::lock_guard lock(mu_);
      if (!stepped_) offset_ = step_;
      stepped_ = true;
    }
    return base_.SleepFor(d, stop);
  }
  testing_support::FakeClock base_;

 private:
  mutable std::mutex mu_;
  const std::chrono::seconds step_;
  std::chrono::seconds offset_{0};
  bool stepped_ = false;
};

// Both a backward and a forward wall-clock step are tried: neither may change when the 3-second
// limit fires, and the expiry 24 hours ahead is never reached.
TEST(TimeoutWatcher, TheLimitIgnoresStepsOfTheWallClock) {
  for (auto step : {std::chrono::hours(-1), std::chrono::hours(1)}) {
    SteppingClock clock(std::chrono::duration_cast<std::chrono::seconds>(step));
    const auto started = clock.SteadyNow();
    std::stop_source root;
    runner::RunContext ctx(root.get_token());
    runner::TimeExceeded exceeded;
    {
      TimeoutWatcher watcher(clock, 3, clock.Now() + std::chrono::hours(24), ctx, exceeded);
      // Polls for up to about 10 real seconds for the watcher to cancel the context.
      for (int i = 0; i < 2000 && !ctx.Done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    EXPECT_EQ(ctx.Err(), runner::ContextError::kCanceled) << step.count();
    EXPECT_TRUE(exceeded.Take());
    // Elapsed steady time on the fake clock is exactly the limit, so the step did not shorten or
    // stretch it.
    EXPECT_EQ(clock.SteadyNow() - started, std::chrono::seconds(3)) << step.count();
  }
}

TEST(ZipDirectory, TheArchiveIsChargedAsItIsWritten) {
  testing_support::TempDir dir;
  // 200001 bytes, far more than the 200-byte budget below even after compression.
  std::ofstream(dir.path() / "big.txt") << std::string(200000, 'a') + "b";
  runner::TempFolderStat stat(nullptr);
  // Room for part of the archive only.
  stat.SetDiskLimit(200);
  const std::string to = (dir.path() / "upload.zip").string();
  // Writing must stop once the budget is used up, leaving an error on the stat and no partial
  // archive.
  EXPECT_FALSE(ZipDirectory(dir.path().string(), to, stat));
  EXPECT_TRUE(stat.LastError().has_value());
  EXPECT_LE(stat.TotalSizeBytes(), 200u);
  // Nothing over the budget is left on disk.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "big.txt");
  }
  // With 1 MiB of room the whole archive is written and exactly its size is charged.
  runner::TempFolderStat roomy(nullptr);
  roomy.SetDiskLimit(1 << 20);
  ASSERT_TRUE(ZipDirectory(dir.path().string(), to, roomy));
  EXPECT_EQ(roomy.TotalSizeBytes(), fs::file_size(to));
}

TEST(ParseScriptCommandData, NamesCollideByCaseInRecordsOnly) {
  // Metadata is a free-form map: names differing in case are different names.
  auto doc = ParseScriptCommandData(
      R"({"commands":[{"execute":"id","metadata":{"Step":1,"step":2,"x":{"A":1,"a":2}}}]})");
  ASSERT_TRUE(doc) << doc.error().message();
  // Top level holds Step, step and x, and the nested A/a pair does not count against it.
  EXPECT_EQ(doc->commands[0].metadata.size(), 3u);
  // In the records (the document, a command) the long s folds as the letter s does.
  for (const char* bad :
       {"{\"commands\":[],\"command\xc5\xbf\":[]}",
        "{\"commands\":[{\"execute\":\"id\",\"EXECUTE\":\"x\"}]}",
        "{\"metadata\":\"k\",\"metadata\":\"\"}", "{\"version\":1,\"VER\xc5\xbfION\":2}"}) {
    auto refused = ParseScriptCommandData(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().message().find("duplicate member name"), std::string::npos) << bad;
  }
}

TEST_F(ExecutorTest, DiskLimitStopsTheRun) {
  // Half of 2000 free bytes gives a 1000-byte limit, which the first command's hex dump of 200000
  // bytes exceeds, so the second never runs.
  freeBytes_ = 2000;  // limit 1000
  auto crp = Run(Packet(
      R"({"commands":[{"execute":"head -c 200000 /dev/urandom | od -x"},{"execute":"echo never"}]})"));
  EXPECT_EQ(crp.error, "Script execution cancelled: disk space limit reached");
  EXPECT_EQ(metrics_.counts["scriptExecution.tempSpaceUsed.fail"], 1);
  EXPECT_EQ(metrics_.counts["scriptExecution.fail"], 1);
  EXPECT_EQ(metrics_.sets["scriptExecution.tempSpaceLimit"], 1000);
  EXPECT_LE(metrics_.sets["scriptExecution.tempSpaceUsed"], 1000);
  EXPECT_TRUE(sdk_.uploads.empty());
  EXPECT_TRUE(TempFolderEmpty());
}

// 1000000000 free halves to 500000000, below the default, so the smaller value wins.
TEST_F(ExecutorTest, HalfOfFreeSpaceIsTheLimit) {
  freeBytes_ = 1000000000;
  auto crp = Run(Packet(R"({"commands":[]})"));
  EXPECT_EQ(metrics_.sets["scriptExecution.tempSpaceLimit"], 500000000);
}

// With no destination the run still counts as a success but nothing is uploaded.
TEST_F(ExecutorTest, EmptyDestinationRunsButUploadsNothing) {
  auto crp = Packet(R"({"commands":[{"execute":"echo x"}]})");
  crp.destination.clear();
  crp = Run(std::move(crp));
  EXPECT_EQ(crp.error, "");
  EXPECT_EQ(metrics_.counts["scriptExecution.success"], 1);
  EXPECT_TRUE(sdk_.uploads.empty());
}

TEST_F(ExecutorTest, NoTimeoutCancelsAtOnceAndStillUploads) {
  auto crp = Packet(R"({"commands":[{"execute":"echo x"}]})");
  // Without "timeoutSeconds" the run is cancelled before any command, yet an archive with an empty
  // record list is uploaded and no error is set.
  crp.executeScriptThrottlingData.clear();
  crp = Run(std::move(crp));
  EXPECT_EQ(crp.error, "");
  ASSERT_EQ(sdk_.uploads.size(), 1u);
  EXPECT_NE(Unzip(sdk_.uploads[0].data)["remote_execution.json"].find("\"command_responses\": []"),
            std::string::npos);
}

TEST_F(ExecutorTest, UploadFailureIsReported) {
  sdk_.failUpload = true;
  auto crp = Run(Packet(R"({"commands":[{"execute":"echo x"}]})"));
  // The upload error is wrapped in this text, with its trailing newline, and no upload is added to
  // the packet.
  EXPECT_EQ(crp.error, "Failed to upload to S3. Error: 503\n");
  EXPECT_EQ(metrics_.counts["scriptExecution.fail"], 1);
  EXPECT_TRUE(crp.uploads.empty());
}

TEST_F(ExecutorTest, ShutdownDuringACommand) {
  // Waits up to 5 seconds for the marker that the first command writes, then stops the root token
  // while `sleep 60` runs.
  std::thread stopper([this] {
    for (int i = 0; i < 500 && !fs::exists(tmp_.path() / "started"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    root_.request_stop();
  });
  auto crp = Run(Packet(R"({"commands":[{"execute":"touch )" + (tmp_.path() / "started").string() +
                        R"(; sleep 60"},{"execute":"echo never"}]})"));
  stopper.join();
  EXPECT_EQ(crp.error, "Context cancelled");
  EXPECT_TRUE(sdk_.uploads.empty());
  EXPECT_TRUE(TempFolderEmpty());
  // Waits for work the executor registered on the wait group before the fixture is torn down.
  wg_.Wait();
}

TEST_F(ExecutorTest, DamagedCacheEntryIsFetchedAgain) {
  const std::string doc = R"({"commands":[{"execute":"echo good"}]})";
  const std::string sum = sigverify::Sha256Hex(doc);
  ASSERT_TRUE(cache_->Put(sum, doc));
  {
    // The cache file now holds a document whose hash does not match its key.
    std::ofstream(cache_->Directory() + "/" + sum, std::ios::trunc)
        << R"({"commands":[{"execute":"echo bad"}]})";
  }
  sdk_.script = doc;
  auto crp = Run(Packet(doc, false));
  EXPECT_EQ(crp.error, "");
  // A stored entry failing its checksum leads to one fetch, and the fetched document replaces it
  // in the cache.
  EXPECT_EQ(sdk_.fetches.size(), 1u);
  ASSERT_EQ(sdk_.uploads.size(), 1u);
  EXPECT_EQ(Unzip(sdk_.uploads[0].data)[Name(0, ".stdout")], "good\n");
  auto cached = cache_->Get(sum);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, doc);
}

class FakeClockExecutorTest : public ExecutorTest {
 protected:
  // Set before `SetUp` so the executor receives the fake clock.
  FakeClockExecutorTest() { useFakeClock_ = true; }
  int64_t FakeNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(fake_.Now().time_since_epoch()).count();
  }
};

TEST_F(FakeClockExecutorTest, ExpiryWhileRunningUploadsNothing) {
  auto crp = Packet(R"({"commands":[{"execute":"sleep 60"},{"execute":"echo never"}]})");
  // Three seconds of fake time pass at once during `sleep 60`, so the expiry arrives mid-run and
  // the run fails without uploading.
  crp.signatureVerificationData->security.expiry = FakeNow() + 3;
  crp = Run(std::move(crp));
  EXPECT_EQ(crp.error, "The script has expired while running");
  EXPECT_EQ(metrics_.counts["scriptExecution.fail"], 1);
  EXPECT_TRUE(sdk_.uploads.empty());
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(FakeClockExecutorTest, TimeLimitKillsTheCommandAndStillUploads) {
  auto crp = Packet(R"({"commands":[{"execute":"sleep 60"},{"execute":"echo never"}]})");
  crp.executeScriptThrottlingData["timeoutSeconds"] = 5;
  crp = Run(std::move(crp));
  EXPECT_EQ(crp.error, "");
  ASSERT_EQ(sdk_.uploads.size(), 1u);
  const auto doc = common::json::Json::parse(Unzip(sdk_.uploads[0].data)["remote_execution.json"]);
  const auto& records = doc["command_responses"];
  // A command killed by the limit is recorded as not completed with exit value 1, and the run
  // still uploads with no error.
  ASSERT_LE(records.size(), 1u);  // the limit may pass before the first command starts
  for (const auto& r : records) {
    EXPECT_EQ(r["completed"], false);
    EXPECT_EQ(r["exit_val"], 1);
  }
}

TEST(ResultDocument, Fnv1AndReservedKeys) {
  EXPECT_EQ(Fnv1Hash64("a"), 0xaf63bd4c8601b7beull);
  EXPECT_EQ(Fnv1Hash64(""), 14695981039346656037ull);
  // Tests record building directly: exit value -1, not completed, an empty stdout path and a
  // stderr path under "/f".
  auto record = createResult(-1, false, "/f", "", "/f/data/1.stderr",
                             common::json::Json::parse(R"({"completed":"x","z":1})"));
  // "completed" from metadata is overwritten, the empty stdout path is left out, the stderr path
  // becomes relative to "/f" and other metadata such as "z" is kept.
  EXPECT_EQ(common::json::Marshal(record),
            R"({"completed":false,"exit_val":-1,"stderr_path":"data/1.stderr","z":1})");
}

}  // namespace
}  // namespace brantle::scriptexec
