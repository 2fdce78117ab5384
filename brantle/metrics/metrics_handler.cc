/*
 * Implements MetricsHandler. Counters and gauges live in fields_ under countersMapMutex_ and tags
 * under tagsMutex_. A report holds reportMutex_ while it adds fresh host and process readings,
 * snapshots the fields, appends one JSON line to the metrics log and sends the same bytes to the
 * platform. While a report is out, sinceSnapshot_ records each change, so a successful send can
 * replace fields_ with only those later changes; a failed send leaves fields_ whole. run starts
 * one thread that waits a random start delay and then reports once per interval until stopSource_
 * stops, and a fault in that thread is logged and becomes a SIGTERM on sigChan_.
 */
#include "brantle/metrics/metrics_handler.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <random>

#include "common/json/go_json.h"
#include "common/log/logger.h"

namespace brantle::metrics {
namespace {

using common::Error;
using common::Status;
using common::log::Log;
using common::log::Logf;
using namespace std::chrono_literals;

constexpr auto kReadingInterval = 1s;

// This is the shared generator for the start delay when no randIntn is given; the mutex lets
// several handlers draw from it at once. n must be at least 1, which InitialDelay ensures by
// returning early otherwise.
int64_t DefaultRandIntn(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

// The result lies in [interval/2, interval-1]. With 3600, half is 1800 and randIntn(1800) adds 0
// to 1799, giving 1800 to 3599. Intervals of 0 or 1 give 0 without calling randIntn, and a
// negative interval returns its (negative) half.
int64_t InitialDelay(int64_t interval, const std::function<int64_t(int64_t)>& randIntn) {
  int64_t half = interval / 2;
  if (half <= 0) return half;
  return half + (randIntn ? randIntn(half) : DefaultRandIntn(half));
}

// Go's %v of a map: "map[a:1 b:2]".
template <typename Map>
std::string GoMap(const Map& m) {
  // With a std::map the pairs come out in key order, so the logged fields and tags are stable from
  // one report to the next.
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:{}", k, v);
  }
  return out + "]";
}

// Go's %v of a UTC time: "2024-01-01 00:00:05.25 +0000 UTC".
std::string GoTime(std::chrono::system_clock::time_point t) {
  // Splits the time into whole seconds and a nanosecond fraction. Before the epoch the remainder
  // is negative and is moved into range by one second, so -0.25 s becomes second -1 with a
  // fraction of 750000000.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // The fraction is padded to nine digits and then loses its trailing zeros: 250000000 prints as
    // ".25", and a whole second prints no fraction at all.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + " +0000 UTC";
}

}  // namespace

// forwardRootStop_ is declared right after stopSource_, so the callback targets an already
// constructed source. If ctx has already stopped, the callback runs at once and the handler starts
// out stopped. initDelayUponStartMetrics_ can read options_ because options_ is declared before
// it.
MetricsHandler::MetricsHandler(std::stop_token ctx, SignalQueue& sigChan,
                               platformclient::IngressSDKClient& sdkClient, common::Clock& clock,
                               std::unique_ptr<SystemStats> stats, MetricsHandlerOptions options,
                               std::function<int64_t(int64_t)> randIntn)
    : forwardRootStop_(ctx, ForwardStop{&stopSource_}),
      sigChan_(sigChan),
      sdkClient_(sdkClient),
      clock_(clock),
      stats_(std::move(stats)),
      options_(std::move(options)),
      initDelayUponStartMetrics_(InitialDelay(options_.reportIntervalInSeconds, randIntn)) {
  // These two tags are set before any AddTags call, so AddTags can later overwrite them.
  tags_["clientID"] = options_.clientID;
  tags_["productVersion"] = options_.productVersion;
}

MetricsHandler::~MetricsHandler() {
  // Requesting stop first lets a task sleeping in clock_.SleepFor on that token return. The join
  // then waits for it, and runMutex_ keeps run from starting a thread in between.
  stopSource_.request_stop();
  std::lock_guard lock(runMutex_);
  if (task_.joinable()) task_.join();
}

void MetricsHandler::IncrementMetric(const std::string& key, int64_t value) {
  std::lock_guard lock(countersMapMutex_);
  fields_[key] += value;
  // While a report is out, the delta is also added to the change record. A key that was set by
  // InsertMetric keeps its set flag, so a set to 7 followed by an add of 1 records 8.
  if (sinceSnapshot_) (*sinceSnapshot_)[key].value += value;
}

void MetricsHandler::InsertMetric(const std::string& key, int64_t value) {
  std::lock_guard lock(countersMapMutex_);
  fields_[key] = value;
  // During a report this records the value itself rather than a delta, so after a successful send
  // the field holds exactly this value.
  if (sinceSnapshot_) (*sinceSnapshot_)[key] = Change{true, value};
}

void MetricsHandler::AddTags(const std::map<std::string, std::string>& tags) {
  std::lock_guard lock(tagsMutex_);
  for (const auto& [k, v] : tags) tags_[k] = v;
}

// Returns a copy taken under the lock, so callers never see a map that is being changed.
std::map<std::string, int64_t> MetricsHandler::fields() {
  std::lock_guard lock(countersMapMutex_);
  return fields_;
}

std::map<std::string, std::string> MetricsHandler::tags() {
  std::lock_guard lock(tagsMutex_);
  return tags_;
}

uint64_t MetricsHandler::maxMemoryUsedByService() {
  std::lock_guard lock(reportMutex_);
  return maxMemoryUsedByService_;
}

// Runs a report on the caller's thread, waiting on reportMutex_ if the task's report is out.
Status MetricsHandler::SendMetricsNow() {
  Status st = sendReport();
  if (!st) Log(st.error().message());
  return st;
}

void MetricsHandler::run() {
  std::lock_guard lock(runMutex_);
  // task_ stays joinable after its thread has ended, until the destructor joins it, so run starts
  // the task at most once per handler.
  if (task_.joinable()) return;
  task_ = std::thread([this] { reportTask(stopSource_.get_token()); });
}

void MetricsHandler::reportTask(std::stop_token stop) {
  try {
    Logf("Delayed time to send metrics {} sec", initDelayUponStartMetrics_);
    // The outcome only chooses the log line. Either way the loop below runs, and it checks the
    // stop after its first sleep, so nothing is sent after a stop.
    if (clock_.SleepFor(std::chrono::seconds(initDelayUponStartMetrics_), stop) &&
        !stop.stop_requested()) {
      Log("DelayedStartMetric:started");
    } else {
      Log("DelayedStartMetric received ctx.Done() signal.");
    }
    // Each pass sleeps first and then reports, so the first report comes one full interval after
    // the start delay: 3599 + 3600 seconds with the test fixture's delay.
    while (true) {
      if (!clock_.SleepFor(std::chrono::seconds(options_.reportIntervalInSeconds), stop) ||
          stop.stop_requested()) {
        Log("MetricsHandler received ctx.Done() signal.");
        return;
      }
      Log("Timer called to send metrics");
      // A failed report is only logged; the loop goes on, and the kept fields go out with the next
      // report.
      if (Status st = sendReport(); !st) Log(st.error().message());
    }
  } catch (const std::exception& e) {
    Logf("Recovered in MetricsHandler.run {}", e.what());
  } catch (...) {
    Log("Recovered in MetricsHandler.run unknown fault");
  }
  Log("Attempting to shutdown the Component by sending syscall.SIGTERM");
  // Once the root context has ended the broker is stopping already and nobody reads the queue.
  // Never blocks: when a signal is already waiting, the broker is being stopped anyway.
  if (!stop.stop_requested()) sigChan_.TrySend(SIGTERM);
}

// A reading that fails is simply left out of this report. Host and process CPU are each sampled
// over kReadingInterval, and the stop token is passed to both.
void MetricsHandler::addSystemReadings(std::stop_token stop) {
  if (auto cpu = stats_->HostCpuPercent(kReadingInterval, stop); cpu) {
    // The cast truncates toward zero, so 12.7 becomes 12.
    InsertMetric("system_cpuUsedPercent", static_cast<int64_t>(*cpu));
  }
  if (auto mem = stats_->HostMemory(); mem) {
    InsertMetric("system_memTotal", static_cast<int64_t>(mem->total));
    InsertMetric("system_memUsed", static_cast<int64_t>(mem->used));
    // system_memFree is filled from the available figure.
    InsertMetric("system_memFree", static_cast<int64_t>(mem->available));
    InsertMetric("system_memUsedPercent", static_cast<int64_t>(mem->usedPercent));
  }
  auto process = stats_->NewProcess();
  if (!process) {
    Logf("Error calling NewProcess in updateServiceResourcesMetrics: {}",
         process.error().message());
  } else {
    if (auto cpu = (*process)->CpuPercent(kReadingInterval, stop); cpu) {
      InsertMetric("service_cpuUsedPercent", static_cast<int64_t>(*cpu));
    }
    if (auto rss = (*process)->ResidentBytes(); rss) {
      // maxMemoryUsedByService_ changes only here, where sendReport already holds reportMutex_. It
      // keeps the largest resident size seen across reports, whether or not they were sent.
      maxMemoryUsedByService_ = std::max(maxMemoryUsedByService_, *rss);
      InsertMetric("service_memUsed", static_cast<int64_t>(*rss));
      InsertMetric("service_maxMemUsed", static_cast<int64_t>(maxMemoryUsedByService_));
    }
  }
  // Added rather than set, so that the requests of a period whose report failed are not lost
  // (the client's count was reset all the same).
  IncrementMetric("httpClient_requestCounter", sdkClient_.GetAndResetHttpRequestCount());
}

Status MetricsHandler::appendToLog(const std::string& line) {
  const std::string& path = options_.metricsLogFilePath;
  // Opens, appends and closes once per report. O_APPEND puts every line at the end, and mode 0600
  // applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  std::string_view rest = line;
  Status st;
  while (!rest.empty()) {
    // Short writes are continued from where they stopped, and EINTR retries the same write.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Error("write " + path + ": " + std::strerror(errno));
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // A close error is reported only when writing succeeded, so the first error wins.
  if (::close(fd) != 0 && st.ok()) st = Error("close " + path + ": " + std::strerror(errno));
  return st;
}

Status MetricsHandler::sendReport() {
  // Holding reportMutex_ for the whole report keeps reports one at a time and guards
  // maxMemoryUsedByService_.
  std::lock_guard reportLock(reportMutex_);
  std::stop_token stop = stopSource_.get_token();
  // The time is taken before the readings, which may spend a couple of sampling intervals.
  const int64_t time =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  addSystemReadings(stop);

  std::map<std::string, int64_t> fields;
  {
    std::lock_guard lock(countersMapMutex_);
    fields = fields_;
    // Tracking starts in the same critical section as the copy. Every change therefore lands
    // either in the snapshot or in sinceSnapshot_, never both and never neither.
    sinceSnapshot_.emplace();
  }
  std::map<std::string, std::string> tags = this->tags();
  // Whatever way this ends (a fault included), tracking stops; only a report that reached the
  // platform clears the fields, leaving what was added while it was out.
  struct Finish {
    MetricsHandler* self;
    bool sent = false;
    // This runs on every exit path, an exception from SendMetrics included. On success fields_
    // becomes only the later changes, so sending a=5 and then adding 2 during the send leaves a=2.
    ~Finish() {
      std::lock_guard lock(self->countersMapMutex_);
      if (sent) {
        std::map<std::string, int64_t> later;
        for (const auto& [k, c] : *self->sinceSnapshot_) later[k] = c.value;
        self->fields_ = std::move(later);
      }
      self->sinceSnapshot_.reset();
    }
  } finish{this};

  // The doubled braces print literal braces, giving a line shaped like "{time metrics brantle
  // map[...] map[...]} at <UTC time>".
  Logf("MetricsHandler sending out payload:{{{} {} {} {} {}}} at {}", time, measurement_,
       options_.product, GoMap(fields), GoMap(tags), GoTime(clock_.Now()));
  common::json::Json payload = common::json::Json::object();
  payload["time"] = time;
  payload["measurement"] = measurement_;
  payload["product"] = options_.product;
  common::json::Json f = common::json::Json::object();
  for (const auto& [k, v] : fields) f[k] = v;
  payload["fields"] = std::move(f);
  common::json::Json t = common::json::Json::object();
  for (const auto& [k, v] : tags) t[k] = v;
  payload["tags"] = std::move(t);
  const std::string body = common::json::Marshal(payload);

  // An empty path skips the log. A log that cannot be written stops the report before sending, so
  // the fields are kept.
  if (!options_.metricsLogFilePath.empty()) {
    if (Status st = appendToLog(body + "\n"); !st) {
      Log(st.error().message());
      Logf("Could not write to metric Log File: {}. Error: {}\n", options_.metricsLogFilePath,
           st.error().message());
      return st;
    }
  }
  if (Status st = sdkClient_.SendMetrics(stop, body); !st) {
    Logf("Could not send fields: {}. Error: {}\n", GoMap(fields), st.error().message());
    return st;
  }
  // Only here does the report count as sent; any earlier return leaves fields_ as it was plus any
  // later changes.
  finish.sent = true;
  return Status::Ok();
}

}  // namespace brantle::metrics
