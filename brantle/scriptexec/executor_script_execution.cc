/*
 * Handles execute-script command requests end to end, one at a time under scriptMutex_ and counted
 * in the shared wait group. processScriptExecution checks the signature and expiry, takes the
 * script from the request or from the cache or forward API, verifies its checksum, caches fetched
 * scripts and parses them. runCommands runs each command into a fresh execution folder whose bytes
 * are charged to tempFolderStat_, and finishRun writes the result JSON, zips the folder, uploads
 * it and records metrics. Errors go into the request packet rather than the returned status, and
 * the folder and disk accounting are reset when each run ends.
 */
#include "brantle/scriptexec/executor_script_execution.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "brantle/profiler/command_profilers.h"
#include "brantle/profiler/disk_space_profiler.h"
#include "brantle/profiler/resource_profiler_controller.h"
#include "brantle/runner/byte_writer.h"
#include "brantle/runner/disk_limit_writer.h"
#include "brantle/scriptexec/result_document.h"
#include "brantle/scriptexec/script_command_data.h"
#include "brantle/scriptexec/timeout_watcher.h"
#include "brantle/scriptexec/zip_directory.h"
#include "common/layout/broker_identity.h"
#include "common/layout/broker_paths.h"
#include "common/log/logger.h"
#include "common/text/go_format.h"
#include "common/util/broker_utils.h"

namespace brantle::scriptexec {

using common::Error;
using common::Result;
using common::Status;
using common::json::Json;
namespace fs = std::filesystem;
namespace log = common::log;

namespace {

// Counted for runs that end in failure or success, besides the more specific failure metrics.
constexpr char kFail[] = "scriptExecution.fail";
constexpr char kSuccess[] = "scriptExecution.success";

// Runs `fn` when the scope ends, whatever the path out.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  // Calls fn_ on every exit, early returns included; several of these in one scope run in reverse
  // order of declaration.
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F fn_;
};

// Milliseconds since the Unix epoch on the wall clock, the form the packet's start time takes.
int64_t EpochMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The broker's temp folder (owner-only), then a fresh execution folder in it.
Result<std::string> MakeExecutionFolder(const std::string& tempFolder) {
  std::error_code ec;
  // create_directories is true only when it made the folder, so an existing temp folder keeps its
  // mode.
  if (fs::create_directories(tempFolder, ec)) {
    fs::permissions(tempFolder, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (ec) return Error("mkdir " + tempFolder + ": " + ec.message());
  std::string pattern = tempFolder + "/script-execution-result-XXXXXX";
  // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700, so pattern becomes
  // the folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  return pattern;
}

}  // namespace

// Per-run state passed by reference to runCommands and finishRun; its folder and ctx are also used
// by the OnExit cleanups in processScriptExecution.
struct ExecutorScriptExecution::Run {
  std::string folder;
  Json responses = Json::array();
  packet::Security security;
  std::string signature;
  ScriptCommandData document;
  std::unique_ptr<runner::RunContext> ctx;
  runner::TimeExceeded timeExceeded;
  std::chrono::system_clock::time_point deadline;
};

ExecutorScriptExecution::ExecutorScriptExecution(Deps deps)
    : d_(std::move(deps)), tempFolderStat_(d_.diskFreeBytes), runLedger_(d_.runLedgerPath) {}

Status ExecutorScriptExecution::ExecuteIncomingCRP(packet::CommandRequestPacket& crp) {
  log::Logf("Proceeding to ExecutorScriptExe ExecuteIncomingCRP {}", crp.command);
  // Other commands are left unchanged and reported as handled.
  if (crp.command != packet::kCommandExecuteScript) return Status::Ok();
  crp.cncComponentMemUsageBeforeRequestInKB = d_.memUsageKB ? d_.memUsageKB() : 0;
  crp.executeStartTime = EpochMillis(d_.clock.Now());
  // The run time uses the steady clock so a wall-clock jump cannot distort the metric, while
  // executeStartTime stays on the wall clock.
  const auto started = d_.clock.SteadyNow();
  processScriptExecution(crp);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(d_.clock.SteadyNow() - started);
  d_.metricsHandler.IncrementMetric("scriptExecution.accumulatedRunTimeInSecond", elapsed.count());
  if (auto st = d_.metricsHandler.SendMetricsNow(); !st) {
    log::Logf("Failed to send metrics: {}", st.error().message());
  }
  crp.SetEndTimeToNow();
  return Status::Ok();
}

void ExecutorScriptExecution::fail(packet::CommandRequestPacket& crp, const std::string& message,
                                   const char* metric) {
  packet::setCRPError(crp, message);
  // Only some failures carry a metric name; the rest change only the packet.
  if (metric != nullptr) d_.metricsHandler.IncrementMetric(metric, 1);
}

void ExecutorScriptExecution::processScriptExecution(packet::CommandRequestPacket& crp) {
  // Held for the whole run, so executions never overlap on tempFolderStat_ or the temp folder.
  std::lock_guard lock(scriptMutex_);
  d_.wg.Add(1);
  // Declared first, so it runs last: the group is released only after the run is cancelled,
  // sampling is joined and the folder is removed.
  OnExit released([this] { d_.wg.Done(); });
  log::Log("Processing script execution request");
  if (crp.clientID.empty() && d_.clientID) crp.clientID = d_.clientID();
  // A null commandData differs from an empty list, which means the script is fetched by checksum
  // below.
  if (!crp.commandData) return fail(crp, "crp.commandData is nil");

  Run run;
  auto folder = MakeExecutionFolder(d_.tempFolder);
  if (!folder) {
    log::Logf("Could not create temporary directory to store results: {}\n",
              folder.error().message());
    return fail(crp, folder.error().message());
  }
  run.folder = *folder;
  // Runs on every exit once the folder exists, deleting all output and resetting tempFolderStat_
  // for the next run.
  OnExit cleanUp([this, &run] {
    std::error_code ec;
    fs::remove_all(run.folder, ec);
    tempFolderStat_.Reset();
  });

  uint64_t limit = kDefaultDiskLimit;
  // When free disk is below the default limit, half of it is used instead: with 300 MB free and a
  // larger default, the limit becomes 150 MB.
  if (const uint64_t free = tempFolderStat_.DiskFreeBytes(); free < limit) limit = free / 2;
  tempFolderStat_.SetDiskLimit(limit);
  if (auto it = d_.profilers.find("diskSpace"); it != d_.profilers.end()) {
    it->second->Configure(run.folder);
  }
  crp.response.clear();

  if (crp.signatureVerificationData) {
    run.signature = crp.signatureVerificationData->signature;
    run.security = crp.signatureVerificationData->security;
  }
  // Without verification data both values stay empty and are still passed to the verifier.
  if (auto st = d_.commandDataVerifier->VerifySignature(run.signature, run.security); !st) {
    return fail(crp, "The Signature is invalid, error: " + st.error().message(),
                "scriptExecution.validationFail");
  }
  if (auto st = d_.commandDataVerifier->VerifyCommandNotExpired(run.security.expiry); !st) {
    return fail(
        crp,
        "The signature of the script to be executed is expired, error: " + st.error().message(),
        "scriptExecution.scriptExpired");
  }
  std::string document;
  bool cacheIt = false;
  // The first element of a non-empty payload is the script itself; an empty one means the script
  // is looked up by its checksum.
  if (!crp.commandData->empty()) {
    document = crp.commandData->front();
  } else {
    auto got = getCommandData(run.security.sha256Checksum);
    if (!got) {
      log::Logf("Error getting commandData: {}\n", got.error().message());
      return fail(crp, got.error().message());
    }
    // cacheIt is true only when the script came from the platform, so a cache hit is not written
    // back.
    std::tie(document, cacheIt) = std::move(*got);
  }
  // Checked before caching and parsing, so content that does not hash to the signed checksum is
  // neither stored nor run.
  if (auto st =
          d_.commandDataVerifier->VerifyCommandChecksum(run.security.sha256Checksum, document);
      !st) {
    return fail(
        crp, "Could not verify the checksum of the command data, error: " + st.error().message());
  }
  if (cacheIt) {
    // A cache failure is only logged; the run goes on with the verified document.
    if (auto st = d_.cache->Put(run.security.sha256Checksum, document); !st) {
      log::Logf("Failed to update cache, error: {}", st.error().message());
    }
  }
  auto parsed = ParseScriptCommandData(document);
  if (!parsed) {
    log::Logf("Could not parse commandData: {}", parsed.error().message());
    return fail(crp, parsed.error().message());
  }
  run.document = std::move(*parsed);

  profiler::ResourceProfilerController controller(d_.profilers, d_.tickerClock);
  // Sampling runs on its own thread for the whole command run; stopSampling stops and joins it on
  // every exit below.
  std::thread sampling([&controller] { controller.StartProcessing(); });
  OnExit stopSampling([&controller, &sampling] {
    controller.StopProcessing();
    sampling.join();
  });
  run.ctx = std::make_unique<runner::RunContext>(d_.ctx);
  // Declared after stopSampling, so the run context is cancelled before sampling stops.
  OnExit cancelRun([&run] { run.ctx->Cancel(); });
  run.deadline = ExpiryDeadline(run.security.expiry);
  runCommands(crp, run);
  // An error set by runCommands ends the run before any result is written or uploaded.
  if (!crp.error.empty()) return;
  finishRun(crp, run);
}

void ExecutorScriptExecution::runCommands(packet::CommandRequestPacket& crp, Run& run) {
  int64_t timeoutSeconds = 0;
  // A missing timeoutSeconds leaves 0, passed to the watcher as is.
  if (auto it = crp.executeScriptThrottlingData.find("timeoutSeconds");
      it != crp.executeScriptThrottlingData.end()) {
    timeoutSeconds = it->second;
  }
  // Lives only for the loop and shares the run context and the timeExceeded flag that each
  // ExecuteScript call also receives.
  TimeoutWatcher watcher(d_.clock, timeoutSeconds, run.deadline, *run.ctx, run.timeExceeded);
  for (std::size_t i = 0; i < run.document.commands.size(); ++i) {
    // No further command starts once the run context is done.
    if (run.ctx->Done()) break;
    const auto& command = run.document.commands[i];
    // The command's index serves as its ID and is also passed to buildOutputPath for its output
    // files.
    auto [record, err] =
        runScriptCommand(std::to_string(i), command.execute, command.metadata, run.folder,
                         run.timeExceeded, run.document.requiredShell, *run.ctx);
    // err is a Status; a failed command is logged, but its record is still kept and the loop goes
    // on.
    if (!err) log::Logf("Failed to execute command: {}", err.error().message());
    // Checked after every command: once the disk budget has refused a write, that command's record
    // is dropped and the run ends with an error.
    if (tempFolderStat_.LastError()) {
      sendDiskLimitMetrics(Status::Ok());
      packet::setCRPError(crp, "Script execution cancelled: disk space limit reached");
      return;
    }
    run.responses.push_back(std::move(record));
    // The executor-wide context is checked after the record is kept, so a shutdown keeps the
    // finished commands but sets an error.
    if (d_.ctx.stop_requested()) {
      log::Log("ctx.Done() triggered");
      packet::setCRPError(crp, "Context cancelled");
      return;
    }
  }
}

void ExecutorScriptExecution::finishRun(packet::CommandRequestPacket& crp, Run& run) {
  // A run stopped by the signature expiry fails even when no upload is requested.
  if (run.ctx->Err() == runner::ContextError::kDeadlineExceeded) {
    return fail(crp, "The script has expired while running");
  }
  // Without a destination no result file or upload is made, and the run counts as a success.
  if (crp.destination.empty()) {
    d_.metricsHandler.IncrementMetric(kSuccess, 1);
    return;
  }
  const std::string resultPath = run.folder + "/remote_execution.json";
  if (auto st = writeResultJson(resultPath, ResultDocumentJson(run.responses)); !st) {
    log::Log(st.error().message());
    sendDiskLimitMetrics(st);
    // A disk-budget refusal gets a fixed message; any other failure reports its own.
    packet::setCRPError(crp, tempFolderStat_.LastError()
                                 ? "Failed to create result file: disk space limit reached"
                                 : st.error().message());
    return;
  }
  const std::string zipPath = run.folder + "/upload.zip";
  // The archive is built inside the folder it zips, its bytes charged to the same budget.
  if (auto st = ZipDirectory(run.folder, zipPath, tempFolderStat_); !st) {
    log::Log(st.error().message());
    sendDiskLimitMetrics(st);
    packet::setCRPError(crp, tempFolderStat_.LastError()
                                 ? "Failed to create upload.zip: disk space limit reached"
                                 : st.error().message());
    return;
  }
  sendDiskLimitMetrics(Status::Ok());
  // Checked again after zipping, since building the archive can take the run past the signed
  // expiry.
  if (d_.clock.Now() >= run.deadline || run.ctx->Err() == runner::ContextError::kDeadlineExceeded) {
    return fail(crp, "The script has expired while running");
  }
  // A placeholder in the invocation type is replaced by "linux"; any other value passes through
  // unchanged.
  const std::string invocationType =
      crp.invocationType.find("<platform>") != std::string::npos ? "linux" : crp.invocationType;
  // Streamed from the file: the archive may be as large as the disk budget.
  auto uploaded = d_.sdkClient.UploadFileToS3(d_.ctx, crp.destination, crp.clientID, invocationType,
                                              crp.invocationID, zipPath, "zip");
  // A failed upload sets the error, yet the profiler metrics below are still recorded.
  if (!uploaded) {
    fail(crp, fmt::format("Failed to upload to S3. Error: {}\n", uploaded.error().message()));
  } else {
    d_.metricsHandler.IncrementMetric(kSuccess, 1);
    crp.uploads.push_back(*uploaded);
  }
  // Each profiler's readings are inserted under the "scriptExecution." prefix.
  for (auto& [name, p] : d_.profilers) {
    for (const auto& [key, value] : p->Get()) {
      d_.metricsHandler.InsertMetric("scriptExecution." + key, value);
    }
  }
}

Result<std::pair<std::string, bool>> ExecutorScriptExecution::getCommandData(
    const std::string& checksum) {
  auto cached = d_.cache->Get(checksum);
  // A cache hit needs no write-back, hence false.
  if (cached) return std::pair<std::string, bool>{std::move(*cached), false};
  log::Logf("Failed to get commandData for checksum {} from local cache: {}", checksum,
            cached.error().message());
  auto fetched = getCommandDataFromForwardApi(checksum);
  if (!fetched) {
    log::Logf("Failed to get commandData from platform for checksum {}: {}", checksum,
              fetched.error().message());
    return fetched.error();
  }
  log::Logf("Successfully retrieved commandData for checksum {} from platform\n", checksum);
  // true tells processScriptExecution to cache the document once its checksum is verified.
  return std::pair<std::string, bool>{std::move(*fetched), true};
}

Result<std::string> ExecutorScriptExecution::getCommandDataFromForwardApi(
    const std::string& checksum) {
  Json request = Json::object();
  // The checksum travels in the JSON body of a GET sent through the forward API.
  request["scriptHash"] = checksum;
  // An empty client ID is sent when no lookup is configured.
  const std::string clientID = d_.clientID ? d_.clientID() : std::string();
  return d_.sdkClient.ConsumeRequestForwardAPIWithURL(
      d_.ctx, fmt::format("/v1/forward/{}", kScriptService), clientID, "GET",
      common::json::Marshal(request), {{"Content-Type", "application/json"}});
}

std::pair<Json, Status> ExecutorScriptExecution::runScriptCommand(
    const std::string& commandId, const std::string& commandLine, const Json& metadata,
    const std::string& folder, runner::TimeExceeded& timeExceeded,
    const std::vector<std::string>& requiredShell, runner::RunContext& ctx) {
  auto paths = buildOutputPath(commandId, folder);
  const auto started = d_.clock.SteadyNow();
  // Stdout and stderr go to their own files; the run shares the wait group, profilers, disk budget
  // and ledger with the executor.
  auto outcome = runner::ExecuteScript({.ctx = ctx,
                                        .timeExceeded = timeExceeded,
                                        .wg = d_.wg,
                                        .commandLine = commandLine,
                                        .requiredShell = requiredShell,
                                        .stdoutPath = paths.stdoutPath,
                                        .stderrPath = paths.stderrPath,
                                        .profilers = &d_.profilers,
                                        .tempStat = tempFolderStat_,
                                        .ledger = &runLedger_});
  const auto took = common::text::FormatDuration(d_.clock.SteadyNow() - started);
  if (outcome.completed) {
    log::Logf("Command {} completed with exit code {} after {}\n", commandLine, outcome.exitCode,
              took);
  } else {
    log::Logf("Command {} did not complete after {}\n", commandLine, took);
  }
  // Outputs the runner marks for deletion are removed and their paths cleared, so the result
  // record does not name them.
  if (outcome.deleteStdout) {
    removeFile(paths.stdoutPath);
    paths.stdoutPath.clear();
  }
  if (outcome.deleteStderr) {
    removeFile(paths.stderrPath);
    paths.stderrPath.clear();
  }
  return {createResult(outcome.exitCode, outcome.completed, folder, paths.stdoutPath,
                       paths.stderrPath, metadata),
          outcome.error};
}

void ExecutorScriptExecution::removeFile(const std::string& path) {
  std::error_code ec;
  // The size is read before removal so it can be refunded; if it cannot be read, the refund is 0.
  uint64_t size = fs::file_size(path, ec);
  if (ec) {
    log::Logf("Failed to os.Stat on file: {} \n", ec.message());
    size = 0;
  }
  // fs::remove returns false when nothing was there, which counts as a failure here and refunds
  // nothing.
  if (!fs::remove(path, ec) || ec) {
    log::Logf("Failed to remove empty file: {} \n", ec ? ec.message() : "no such file");
    return;
  }
  tempFolderStat_.RemoveBytes(size);
}

Status ExecutorScriptExecution::writeResultJson(const std::string& path, const std::string& bytes) {
  auto file = runner::CreateFile(path);
  if (!file) return file.error();
  // Writes through the disk-limit writer, so the result file is charged to the same budget as the
  // command outputs.
  runner::DiskLimitWriter limited(**file, tempFolderStat_);
  Status written = limited.Write(bytes);
  // A close failure is only logged; the returned status is the write's.
  if (auto st = (*file)->Close(); !st) {
    log::Logf("Failed to close result json file: {} \n", st.error().message());
  }
  return written;
}

void ExecutorScriptExecution::sendDiskLimitMetrics(const Status& err) {
  d_.metricsHandler.InsertMetric("scriptExecution.tempSpaceUsed",
                                 static_cast<int64_t>(tempFolderStat_.TotalSizeBytes()));
  d_.metricsHandler.InsertMetric("scriptExecution.tempSpaceLimit",
                                 static_cast<int64_t>(tempFolderStat_.DiskLimit()));
  // A disk-budget error counts under both failure metrics, any other error only under kFail, and
  // success adds neither; used space and limit are always reported.
  if (tempFolderStat_.LastError()) {
    d_.metricsHandler.IncrementMetric("scriptExecution.tempSpaceUsed.fail", 1);
    d_.metricsHandler.IncrementMetric(kFail, 1);
  } else if (!err) {
    d_.metricsHandler.IncrementMetric(kFail, 1);
  }
}

Result<std::unique_ptr<queue::Executor>> NewExecutorScriptExecution(
    std::stop_token ctx, metrics::MetricsRecorder& metricsHandler,
    platformclient::IngressSDK& sdkClient, WaitGroup& wg, const std::string& certPath,
    common::Clock& clock) {
  // Without a working cache no executor is built.
  auto cache = scriptcache::NewFileTTLCache(clock);
  if (!cache) return cache.error();
  const common::layout::BrokerPaths paths;
  std::string tempFolder = "temp";
  if (auto temp = paths.GetBrantleTempFolderPath(); temp) {
    tempFolder = *temp;
  } else {
    // Falls back to a relative "temp" folder.
    log::Logf("Can't find Brantle temp folder, using {}: {}", tempFolder, temp.error().message());
  }
  auto table = std::make_unique<profiler::ProcFsTable>();
  const pid_t self = ::getpid();
  profiler::Profilers profilers;
  profilers["cpu"] = std::make_unique<profiler::NixCpuProfiler>(self, *table, clock);
  profilers["mem"] = std::make_unique<profiler::NixMemoryProfiler>(self, *table);
  // "diskSpace" is the key processScriptExecution looks up to point this profiler at each
  // execution folder.
  profilers["diskSpace"] = std::make_unique<profiler::DiskSpaceProfiler>();
  return std::unique_ptr<queue::Executor>(new ExecutorScriptExecution({
      .ctx = ctx,
      .metricsHandler = metricsHandler,
      .sdkClient = sdkClient,
      .wg = wg,
      .commandDataVerifier = sigverify::NewCommandDataVerifierImpl(certPath, clock),
      .cache = std::move(*cache),
      .procTable = std::move(table),
      .profilers = std::move(profilers),
      .clock = clock,
      .tickerClock = clock,
      .tempFolder = tempFolder,
      .runLedgerPath = runner::RunLedgerPath(paths),
      .clientID =
          [paths] {
            // Read on every call, so a client ID configured later is picked up; a missing config
            // gives an empty ID.
            auto cfg = paths.GetBootstrapCfgPath();
            return cfg ? common::layout::GetClientID(*cfg) : std::string();
          },
      .diskFreeBytes = runner::WorkingDirFreeBytes,
      // Heap in use, as the other executors report it.
      .memUsageKB = [] { return static_cast<int64_t>(common::util::GetMemUsage()); },
  }));
}

}  // namespace brantle::scriptexec
