/*
 * Implements the uploading metrics server, which holds one registry per component with the core
 * one fixed. Start launches a timer task that waits a random initial delay and then loops forever.
 * Each cycle samples machine and process figures into the core registry and marshals every
 * non-empty registry into a JSON payload. It then PUTs each payload through the proxy handler, and
 * failures wait for the next cycle. When more than ten are waiting, the oldest goes to a rotating
 * metrics file. The registry map is mutex-guarded for calls from other threads, while the queue is
 * used only by the task.
 */
#include <kj/compat/http.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <random>

#include "common/json/go_json.h"
#include "common/log/logger.h"
#include "common/log/rotating_file_writer.h"
#include "hollis/metrics/host_stats.h"
#include "hollis/metrics/metrics_server.h"

namespace hollis::metrics {
namespace {

// The most payloads kept waiting between cycles; each push past this writes the oldest to the
// metrics file, or drops it when there is no file.
constexpr size_t kMaxIntervals = 10;
constexpr char kSystemLabel[] = "system_metrics";

// Formats durations such as 3725 as 1h2m5s, 300 as 5m0s and 45 as 45s; minutes are always printed
// when hours are.
std::string DurationText(std::chrono::seconds d) {
  auto s = d.count();
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string((s % 3600) / 60) + "m";
  out += std::to_string(s % 60) + "s";
  return out;
}

class PlatformMetricsServer final : public MetricsServer {
 public:
  PlatformMetricsServer(proxy::ProxyHandler& handler, std::shared_ptr<registry::Registry> core,
                        registry::Tags commonTags, std::string endpointUrl, kj::Timer& timer,
                        MetricsTiming timing, std::string metricsFile)
      : handler_(handler),
        commonTags_(std::move(commonTags)),
        endpointUrl_(std::move(endpointUrl)),
        timer_(timer),
        timing_(timing) {
    registries_[kCoreComponent] = std::move(core);
    std::mt19937_64 gen(static_cast<uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    // Clamped to at least 1 so the range 0..bound-1 is never empty; the default of 300 gives a
    // delay of 0 to 299 seconds.
    auto bound = std::max<int64_t>(1, timing_.initialDelayBound.count());
    initialDelay_ = std::chrono::seconds(std::uniform_int_distribution<int64_t>(0, bound - 1)(gen));
    // An empty path leaves mLogger_ null, and send then drops overflowing payloads instead of
    // writing them.
    if (!metricsFile.empty()) {
      mLogger_ = std::make_unique<common::log::RotatingFileWriter>(
          common::log::RotatingFileWriter::Options{
              .filename = metricsFile,
              .max_size_mb = 10,
              .max_backups = 5,
              .max_age_days = 365,
              .compress = true,
          });
    }
  }

  // task_ is declared last, so it is destroyed first; this cancels its pending timer and upload
  // chain before the members they use are destroyed. The log line appears only if Start ran.
  ~PlatformMetricsServer() override {
    if (task_) common::log::Log("MetricsServer received ctx.Done() signal");
  }

  // Must run on the loop that owns timer_. The chain runs without being awaited, and an exception
  // in any step is logged and ends the task, with no later cycle. Calling Start again replaces the
  // earlier task and so cancels it.
  void Start() override {
    common::log::Log("Starting Metrics Server. Initial upload scheduled in " +
                     DurationText(initialDelay_));
    task_ = std::make_unique<kj::Promise<void>>(
        timer_.afterDelay(initialDelay_.count() * kj::SECONDS)
            .then([this]() { return cycle(); })
            .eagerlyEvaluate([](kj::Exception&& e) {
              common::log::Log(std::string("metrics upload task ended: ") +
                               e.getDescription().cStr());
            }));
  }

  void AddRegistry(const std::string& component) override {
    std::lock_guard lock(registriesMutex_);
    // Replaces any registry of that name and drops what it held. New registries get the common
    // tags but not component_version, which only the core one carries.
    registries_[component] = std::make_shared<registry::Registry>(component, commonTags_);
  }

  common::Status RemoveRegistry(const std::string& component) override {
    if (component == kCoreComponent) return common::Error("cannot remove core registry");
    std::lock_guard lock(registriesMutex_);
    registries_.erase(component);
    return common::Status::Ok();
  }

  common::Status ReportMetric(const std::string& component, const std::string& name,
                              const std::string& kind, const std::string& label, int64_t value,
                              const registry::Tags& tags) override {
    // The shared pointer is copied under the lock and used after it, so a concurrent
    // RemoveRegistry cannot free the registry while it is recording.
    std::shared_ptr<registry::Registry> reg;
    {
      std::lock_guard lock(registriesMutex_);
      auto it = registries_.find(component);
      if (it == registries_.end()) return common::Error("registry not added");
      reg = it->second;
    }
    if (kind == "counter") {
      reg->IncrCounter(name, value, label, tags);
    } else if (kind == "gauge") {
      reg->SetGauge(name, value, label, tags, registry::GaugeFn::Last);
    } else if (kind == "gauge-max") {
      reg->SetGauge(name, value, label, tags, registry::GaugeFn::Max);
    } else if (kind == "gauge-min") {
      reg->SetGauge(name, value, label, tags, registry::GaugeFn::Min);
    } else if (kind == "histogram") {
      reg->AddSample(name, value, label, tags);
    }
    // An unknown kind falls through every branch, records nothing and still reports success.
    return common::Status::Ok();
  }

  // Sends through an in-process HTTP client over the proxy handler. It writes the body, awaits the
  // response and reads that body fully. It then maps a 2xx status to Ok, and any other status or
  // kj exception to an error, so the promise resolves rather than rejects. The client and header
  // table are attached so they outlive the chain.
  kj::Promise<common::Status> SendMetrics(std::string payload) override {
    auto table = kj::heap<kj::HttpHeaderTable>();
    auto client = kj::newHttpClient(handler_);
    kj::HttpHeaders headers(*table);
    headers.set(kj::HttpHeaderId::CONTENT_TYPE, "application/json");
    headers.add("Type", "metrics");
    headers.add("Component-ID", "hollis");
    auto body = kj::heapString(payload.data(), payload.size());
    auto req = client->request(kj::HttpMethod::PUT, endpointUrl_.c_str(), headers,
                               static_cast<uint64_t>(body.size()));
    // The body stream and its text are attached so they live until the write completes.
    auto write = req.body->write(body.begin(), body.size()).attach(kj::mv(req.body), kj::mv(body));
    return write.then([response = kj::mv(req.response)]() mutable { return kj::mv(response); })
        .then([](kj::HttpClient::Response r) {
          auto status = r.statusCode;
          return r.body->readAllText()
              .attach(kj::mv(r.body))
              .then([status](kj::String) -> common::Status {
                if (status >= 200 && status <= 299) return common::Status::Ok();
                return common::Error("request failed, status code: " + std::to_string(status));
              });
        })
        .catch_([](kj::Exception&& e) -> common::Status {
          return common::Error(e.getDescription().cStr());
        })
        .attach(kj::mv(client), kj::mv(table));
  }

  size_t bufferedForTest() const { return intervals_.size(); }

 private:
  // The next interval starts only after sampling and every send of this cycle finish, so each
  // cycle starts later by the time the previous one took.
  kj::Promise<void> cycle() {
    return updateServiceMetrics().then([this]() { return send(); }).then([this]() {
      return timer_.afterDelay(timing_.interval.count() * kj::SECONDS).then([this]() {
        return cycle();
      });
    });
  }

  registry::Registry& core() { return *registries_[kCoreComponent]; }

  kj::Promise<void> updateServiceMetrics() {
    std::shared_ptr<registry::Registry> reg;
    {
      std::lock_guard lock(registriesMutex_);
      reg = registries_[kCoreComponent];
    }
    reg->SetGauge("active_communicator_count", 1, kSystemLabel, {});
    // The before-readings are taken now and captured by value, and the after-readings come when
    // the timer fires cpuMeasurement later.
    auto cpuBefore = ReadMachineCpu();
    auto procBefore = ReadProcessCpuTicks();
    auto wallBefore = std::chrono::steady_clock::now();
    return timer_.afterDelay(timing_.cpuMeasurement.count() * kj::MILLISECONDS)
        .then([reg, cpuBefore, procBefore, wallBefore]() {
          auto cpuAfter = ReadMachineCpu();
          if (cpuBefore && cpuAfter) {
            reg->SetGauge(
                "system_cpuUsedPercent",
                PercentBetween(cpuBefore->busy, cpuAfter->busy, cpuBefore->total, cpuAfter->total),
                kSystemLabel, {});
          }
          if (auto mem = ReadMemory(); mem) {
            // Example: a total of 8 GiB with 6 GiB available gives 2 GiB used and 25 percent; a
            // zero total gives 0.
            uint64_t used = mem->total - mem->available;
            reg->SetGauge("system_memTotal", static_cast<int64_t>(mem->total), kSystemLabel, {});
            reg->SetGauge("system_memUsed", static_cast<int64_t>(used), kSystemLabel, {});
            reg->SetGauge("system_memFree", static_cast<int64_t>(mem->available), kSystemLabel, {});
            reg->SetGauge("system_memUsedPercent",
                          mem->total == 0 ? 0 : static_cast<int64_t>(100.0 * used / mem->total),
                          kSystemLabel, {});
          }
          auto procAfter = ReadProcessCpuTicks();
          auto rss = ReadProcessRssBytes();
          // Without process figures the service gauges are skipped for this cycle, but the machine
          // gauges set above stay.
          if (!procBefore || !procAfter || !rss) {
            common::log::Log(
                "Error calling NewProcess in updateServiceResourcesMetrics: /proc/self unreadable");
            return;
          }
          // Converts elapsed wall time to clock ticks, the unit of the process CPU reading. For
          // example, 1.0 s at 100 ticks per second gives 100, so 5 ticks of CPU read as 5 percent;
          // a zero span gives 0 through PercentBetween.
          auto wallTicks = static_cast<uint64_t>(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count() *
              static_cast<double>(::sysconf(_SC_CLK_TCK)));
          reg->SetGauge("service_cpuUsedPercent",
                        PercentBetween(*procBefore, *procAfter, 0, wallTicks), kSystemLabel, {});
          reg->SetGauge("service_memUsed", static_cast<int64_t>(*rss), kSystemLabel, {});
          reg->SetGauge("service_maxMemUsed", static_cast<int64_t>(*rss), kSystemLabel, {},
                        registry::GaugeFn::Max);
        });
  }

  kj::Promise<void> send() {
    // Seconds since the Unix epoch; this one value stamps every payload built in this cycle.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    {
      std::lock_guard lock(registriesMutex_);
      // Registries are walked in name order under the lock, and empty ones add nothing. The cap is
      // enforced after each push, so the earliest waiting payloads spill first.
      for (auto& [name, reg] : registries_) {
        if (reg->empty()) continue;
        intervals_.push_back(common::json::Marshal(reg->buildPayload(now)));
        // More than ten waiting: the oldest goes to the metrics file.
        while (intervals_.size() > kMaxIntervals) {
          if (mLogger_) (void)mLogger_->Write(intervals_.front() + "\n");
          intervals_.pop_front();
        }
      }
    }
    // Everything waiting, oldest first, becomes this cycle's send list. intervals_ is cleared
    // because a moved-from deque has unspecified contents, and afterwards it collects only this
    // cycle's failures.
    auto pending = std::make_shared<std::deque<std::string>>(std::move(intervals_));
    intervals_.clear();
    return sendEach(pending);
  }

  // Sends the buffered payloads in order; failures go back into the buffer in order.
  kj::Promise<void> sendEach(std::shared_ptr<std::deque<std::string>> pending) {
    // Sends one payload at a time, so order is kept and at most one upload is in flight. A payload
    // that sent is dropped, and the shared deque stays alive across the continuations.
    if (pending->empty()) return kj::READY_NOW;
    std::string payload = pending->front();
    pending->pop_front();
    return SendMetrics(payload).then([this, pending, payload](common::Status st) {
      if (!st) {
        common::log::Log("Failed to send metrics. Error: " + st.error().message() + "\n");
        intervals_.push_back(payload);
      }
      return sendEach(pending);
    });
  }

  proxy::ProxyHandler& handler_;
  registry::Tags commonTags_;
  std::string endpointUrl_;
  kj::Timer& timer_;
  MetricsTiming timing_;
  std::chrono::seconds initialDelay_{0};
  // Guards registries_; intervals_ is used only by send and sendEach inside the task chain.
  std::mutex registriesMutex_;
  std::map<std::string, std::shared_ptr<registry::Registry>> registries_;
  std::deque<std::string> intervals_;
  std::unique_ptr<common::log::RotatingFileWriter> mLogger_;
  // A kj promise's destructor may throw; a task that throws on cancellation ends the process.
  std::unique_ptr<kj::Promise<void>> task_;
};

}  // namespace

// The API name must resolve first. An unreadable os-release is then logged and replaced by empty
// fields, which makes platform_name two spaces. Finally the client ID must resolve. Architecture
// is tagged amd64 whatever the host. A null core gets a fresh registry, and only core receives
// component_version. Uploads go to the API name plus /v1/beacon/hollis.
common::Result<std::unique_ptr<MetricsServer>> NewMetricsServer(
    const common::layout::HollisPathConfig& paths, const common::layout::AllConfig& config,
    proxy::ProxyHandler& handler, std::shared_ptr<registry::Registry> core,
    const std::string& version, kj::Timer& timer, MetricsTiming timing) {
  auto api = config.GetIngressAPIServerName();
  if (!api) return api.error();
  auto platform = ReadPlatformInfo();
  if (!platform) {
    common::log::Log("open /etc/os-release: no such file or directory");
    platform = PlatformInfo{};
  }
  auto clientId = config.GetClientID();
  if (!clientId) return clientId.error();
  registry::Tags common{
      {"platform_name", platform->name + " " + platform->family + " " + platform->version},
      {"platform", "linux"},
      {"architecture", "amd64"},
      {"client_id", *clientId},
  };
  if (!core) core = std::make_shared<registry::Registry>(kCoreComponent);
  core->AddTags(common);
  core->AddTags({{"component_version", version}});
  return std::unique_ptr<MetricsServer>(std::make_unique<PlatformMetricsServer>(
      handler, std::move(core), common, *api + "/v1/beacon/hollis", timer, timing,
      paths.MetricsFile));
}

}  // namespace hollis::metrics
