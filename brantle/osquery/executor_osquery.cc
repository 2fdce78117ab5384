/*
 * Runs each SQL query of a query packet through osqueryi and files one output record per query in
 * the packet's response. ExecuteIncomingCRP filters on the command and wraps processOSQuery in a
 * timed run. processOSQuery builds osqueryi's path once from the broker's own folder. It then runs
 * each query through runSingleOSQueryQuery, counts the record's kind in updateMetrics and stores
 * the record under the query text. Refused queries, start failures, capped output and wait errors
 * all become records holding only "error", built by handleExecutionError, so in this file the
 * packet's own error is set only when the path cannot be built.
 */
#include "brantle/osquery/executor_osquery.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "brantle/queue/timed_run.h"
#include "common/fs/errno_text.h"
#include "common/layout/path_util.h"
#include "common/log/logger.h"

namespace brantle::osquery {
namespace {

using common::Error;
using common::Result;
using common::Status;
using common::json::Json;
using common::log::Log;
using common::log::Logf;
using packet::cleanWhiteSpaceBracketsAndQuotes;
using packet::OutputRecord;

constexpr char kErrorKey[] = "error";
constexpr char kResultKey[] = "osqueryResult";

// A query osqueryi would read as an option, or one a NUL would cut short, never reaches it.
std::string refusalOf(const std::string& query) {
  // A leading dash would make osqueryi read the query as a flag, e.g. "--flagfile=/etc/x"; an
  // empty query passes this check.
  if (!query.empty() && query.front() == '-') return "query refused: it begins with a dash";
  // A C argument string ends at its first NUL, so "select 1\0; drop" would reach the child as
  // "select 1".
  if (query.find('\0') != std::string::npos) return "query refused: it holds a NUL byte";
  return "";
}

OutputRecord errorRecord(const std::string& text) {
  OutputRecord record = Json::object();
  record[kErrorKey] = text;
  return record;
}

}  // namespace

Result<std::string> getExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("readlink /proc/self/exe: " + ec.message());
  return path.string();
}

Result<std::string> ExecutorOSQuery::buildExecPath() const {
  auto exe = d_.getExecutablePath();
  if (!exe.ok()) return exe.error();
  // Drops the file name: "/opt/agent/components/brantle/bin/brantle" gives ".../brantle/bin".
  std::string folder = common::layout::DropLastElements(*exe, 1);
  // An empty or relative folder is made absolute against the current directory, with empty meaning
  // ".", so the child's path does not depend on a later directory change.
  if (folder.empty() || folder.front() != '/') {
    std::error_code ec;
    auto abs = std::filesystem::absolute(folder.empty() ? "." : folder, ec);
    if (ec) return Error("abs " + folder + ": " + ec.message());
    folder = abs.string();
  }
  return common::layout::JoinPath({folder, "osquery", "opt", "osquery", "bin", "osqueryi"});
}

Json ExecutorOSQuery::formatOSQueryResult(std::string rawOutput) {
  // Text that is not JSON, such as "hello", is kept as a JSON string rather than treated as an
  // error.
  auto parsed = common::json::Parse(rawOutput);
  if (parsed.ok()) return std::move(parsed.value());
  return Json(std::move(rawOutput));
}

Status ExecutorOSQuery::ExecuteIncomingCRP(packet::CommandRequestPacket& crp) {
  Logf("Proceeding to OSQuery ExecuteIncomingCRP {}", crp.command);
  // Other commands pass through untouched, with no timing and no metrics.
  if (crp.command != packet::kCommandOSqueryRunQuery) return Status::Ok();
  queue::RunTimed(crp, d_.wg, d_.clock, d_.metricsHandler, "osQuery", [&] { processOSQuery(crp); });
  return Status::Ok();
}

void ExecutorOSQuery::processOSQuery(packet::CommandRequestPacket& crp) {
  // Only one packet's queries run at a time on this executor.
  std::lock_guard lock(queriesMutex_);
  // A null commandData acts as an empty list: the path is still built, but no query runs.
  const std::vector<std::string> queries = crp.commandData.value_or(std::vector<std::string>{});
  auto execPath = buildExecPath();
  if (!execPath.ok()) {
    Log(execPath.error().message());
    crp.error = "Error building osquery path: " + execPath.error().message();
    // Every query counts as failed because none can run: two queries add 2.
    d_.metricsHandler.IncrementMetric("osQuery.fail", static_cast<int64_t>(queries.size()));
    return;
  }
  // Cleared only once the path is known, so on a path failure the old response stays.
  crp.response.clear();
  for (const auto& query : queries) {
    OutputRecord record = runSingleOSQueryQuery(crp, *execPath, query);
    updateMetrics(record);
    // Keyed by query text, so a repeated query replaces the earlier record and the last run wins.
    crp.response[query] = {std::move(record)};
    // Checked after storing, so the query running when the stop came keeps its record and later
    // queries get none.
    if (d_.ctx.stop_requested()) {
      Log("ctx.Done() triggered");
      return;
    }
  }
}

OutputRecord ExecutorOSQuery::runSingleOSQueryQuery(packet::CommandRequestPacket& crp,
                                                    const std::string& execPath,
                                                    const std::string& query) {
  Logf("Proceeding to OSQuery runSingleOSQueryQuery {}", query);
  if (std::string refusal = refusalOf(query); !refusal.empty()) {
    return handleExecutionError(refusal, "");
  }
  auto outcome = d_.runner->Run(
      execPath,
      {query, "--json", "--logger_min_status=1", "--disable_events=false", "--disable_audit=false"},
      d_.outputCap, d_.ctx);
  if (!outcome.ok()) return handleExecutionError(outcome.error().message(), "");
  // Keeps the largest peak RSS over all queries of the packet.
  if (outcome->peakRssKiB > crp.MaxMemUsageForThisRequestInKB) {
    crp.MaxMemUsageForThisRequestInKB = outcome->peakRssKiB;
  }
  // Capped output is dropped unparsed, even when stderr or a wait error also has something to say.
  if (outcome->outputCapped) {
    return handleExecutionError("osquery output exceeds " + std::to_string(d_.outputCap) + " bytes",
                                "");
  }
  if (!outcome->waitError.empty()) {
    // Stderr wins over the wait error when it cleans to text, e.g. a syntax message instead of
    // "exit status 1".
    return handleExecutionError(outcome->waitError, outcome->stderrText);
  }
  std::string errorText = cleanWhiteSpaceBracketsAndQuotes(outcome->stderrText);
  Json result = formatOSQueryResult(std::move(outcome->stdoutText));
  OutputRecord record = Json::object();
  if (!errorText.empty()) record[kErrorKey] = errorText;
  bool emptyText = result.is_string() && result.get_ref<const std::string&>().empty();
  // The result is left out only when stderr had text and stdout gave an empty string: "" with
  // "warn" gives {"error":"warn"}, while "" with no warning gives {"osqueryResult":""}.
  if (errorText.empty() || !emptyText) record[kResultKey] = std::move(result);
  return record;
}

OutputRecord ExecutorOSQuery::handleExecutionError(const std::string& errorText,
                                                   const std::string& stderrText) {
  Logf("Handling osquery execution error: {}", errorText);
  std::string cleaned = cleanWhiteSpaceBracketsAndQuotes(stderrText);
  // Falls back to the error text when stderr cleans to nothing, e.g. a silent kill gives "signal:
  // killed".
  if (cleaned.empty()) cleaned = cleanWhiteSpaceBracketsAndQuotes(errorText);
  return errorRecord(cleaned);
}

void ExecutorOSQuery::updateMetrics(const OutputRecord& record) {
  bool hasError = record.contains(kErrorKey);
  bool hasResult = record.contains(kResultKey);
  // Error plus result is a partial success, as when osqueryi warns but still prints rows.
  if (hasError && hasResult) {
    d_.metricsHandler.IncrementMetric("osQuery.partialSuccess", 1);
  } else if (hasError) {
    d_.metricsHandler.IncrementMetric("osQuery.fail", 1);
  } else {
    d_.metricsHandler.IncrementMetric("osQuery.success", 1);
  }
}

}  // namespace brantle::osquery
