#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "brantle/metrics/metrics_recorder.h"
#include "brantle/packet/command_request_packet.h"
#include "brantle/platformclient/ingress_sdk.h"
#include "brantle/profiler/proc_table.h"
#include "brantle/profiler/profiler.h"
#include "brantle/queue/communicator.h"
#include "brantle/runner/execute_script.h"
#include "brantle/runner/temp_folder_stat.h"
#include "brantle/runtime/wait_group.h"
#include "brantle/scriptcache/file_ttl_cache.h"
#include "brantle/sigverify/command_data_verifier.h"
#include "common/clock.h"
#include "common/json/go_json.h"

namespace brantle::scriptexec {

inline constexpr char kScriptService[] = "endpoint-script-execution-service-get-script";
inline constexpr uint64_t kDefaultDiskLimit = 2000000000;

// Runs "run-script" commands: checks the signature, expiry and checksum of the script document,
// takes it from the command, the cache or the platform, runs its command lines one by one under
// the time limit, the expiry and the disk budget, and uploads the zipped results. Incoming
// listener's thread only.
class ExecutorScriptExecution final : public queue::Executor {
 public:
  struct Deps {
    std::stop_token ctx;  // the broker's root context
    metrics::MetricsRecorder& metricsHandler;
    platformclient::IngressSDK& sdkClient;
    WaitGroup& wg;
    std::unique_ptr<sigverify::CommandDataVerifier> commandDataVerifier;
    std::unique_ptr<scriptcache::TTLCache> cache;
    std::unique_ptr<profiler::ProcTable> procTable;  // what the command profilers read
    profiler::Profilers profilers;                   // "cpu", "mem", "diskSpace"
    common::Clock& clock;                            // expiry, time limit, run time
    common::Clock& tickerClock;                      // the profilers' one-second ticks
    std::string tempFolder;                          // the broker's temp folder
    std::string runLedgerPath = {};  // where a running script's processes are kept ("": nowhere)
    std::function<std::string()> clientID;
    std::function<uint64_t()> diskFreeBytes;
    std::function<int64_t()> memUsageKB;
  };
  explicit ExecutorScriptExecution(Deps deps);

  common::Status ExecuteIncomingCRP(packet::CommandRequestPacket& crp) override;

 private:
  struct Run;
  void processScriptExecution(packet::CommandRequestPacket& crp);
  void runCommands(packet::CommandRequestPacket& crp, Run& run);
  void finishRun(packet::CommandRequestPacket& crp, Run& run);
  common::Result<std::pair<std::string, bool>> getCommandData(const std::string& checksum);
  common::Result<std::string> getCommandDataFromForwardApi(const std::string& checksum);
  std::pair<common::json::Json, common::Status> runScriptCommand(
      const std::string& commandId, const std::string& commandLine,
      const common::json::Json& metadata, const std::string& folder,
      runner::TimeExceeded& timeExceeded, const std::vector<std::string>& requiredShell,
      runner::RunContext& ctx);
  void removeFile(const std::string& path);
  common::Status writeResultJson(const std::string& path, const std::string& bytes);
  void sendDiskLimitMetrics(const common::Status& err);
  void fail(packet::CommandRequestPacket& crp, const std::string& message,
            const char* metric = "scriptExecution.fail");

  Deps d_;
  std::mutex scriptMutex_;
  runner::TempFolderStat tempFolderStat_;
  const runner::RunLedger runLedger_;
};

// The production executor: verifier from `<certPath>/client.crt`, the broker's cache (an error
// when it cannot be set up), the three profilers of this process. The clocks must outlive it.
common::Result<std::unique_ptr<queue::Executor>> NewExecutorScriptExecution(
    std::stop_token ctx, metrics::MetricsRecorder& metricsHandler,
    platformclient::IngressSDK& sdkClient, WaitGroup& wg, const std::string& certPath,
    common::Clock& clock);

}  // namespace brantle::scriptexec
