#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "brantle/metrics/metrics_recorder.h"
#include "brantle/osquery/child_run.h"
#include "brantle/packet/command_request_packet.h"
#include "brantle/queue/communicator.h"
#include "brantle/runtime/wait_group.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/json/go_json.h"

namespace brantle::osquery {

// Output past this many bytes (both streams together) ends the query with an error record. The
// rows become a JSON tree several times the size of their text, and the result document is
// serialised from it again, so the cap bounds the broker's memory, not just the text.
inline constexpr std::size_t kDefaultQueryOutputCap = std::size_t{16} << 20;

// Runs "query" packets: each commandData string is one SQL query for osqueryi, installed below
// the broker's own folder; each query's record goes into the packet's response. Runs on the
// incoming listener's thread.
class ExecutorOSQuery final : public queue::Executor {
 public:
  struct Deps {
    std::stop_token ctx;  // the root context: a stop kills a running osqueryi
    metrics::MetricsRecorder& metricsHandler;
    WaitGroup& wg;  // shutdown waits for a running packet
    common::Clock& clock;
    std::unique_ptr<ChildRunner> runner;
    // The broker's own executable; osqueryi's path is built from its folder.
    std::function<common::Result<std::string>()> getExecutablePath;
    std::size_t outputCap = kDefaultQueryOutputCap;
  };
  explicit ExecutorOSQuery(Deps deps) : d_(std::move(deps)) {}

  // Always succeeds; failures live in the packet.
  common::Status ExecuteIncomingCRP(packet::CommandRequestPacket& crp) override;

  // osquery's standard output as JSON, or the raw text when it does not parse.
  static common::json::Json formatOSQueryResult(std::string rawOutput);
  // <folder of the executable>/osquery/opt/osquery/bin/osqueryi.
  common::Result<std::string> buildExecPath() const;

 private:
  void processOSQuery(packet::CommandRequestPacket& crp);
  packet::OutputRecord runSingleOSQueryQuery(packet::CommandRequestPacket& crp,
                                             const std::string& execPath, const std::string& query);
  packet::OutputRecord handleExecutionError(const std::string& errorText,
                                            const std::string& stderrText);
  void updateMetrics(const packet::OutputRecord& record);

  Deps d_;
  std::mutex queriesMutex_;
};

// The real executable path: /proc/self/exe with links resolved.
common::Result<std::string> getExecutablePath();

}  // namespace brantle::osquery
