#include "tools/platform_sim/platform_routes.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/log/logger.h"
#include "common/util/gzip.h"
#include "tools/platform_sim/digest.h"
#include "tools/platform_sim/gzip.h"
#include "tools/platform_sim/request_verifier.h"

namespace platform_sim {

namespace {

Delivery DeliveryOf(const Fault& fault) {
  if (fault.delivery == "reset") return Delivery::kReset;
  if (fault.delivery == "trickle") return Delivery::kTrickle;
  return Delivery::kWhole;
}

constexpr std::string_view kForwardPrefix = "/v1/forward/";
constexpr std::string_view kWorkPollPrefix = "/v1/forward/osquery/v3/_orgId_/";
constexpr std::string_view kWorkPollSuffix = "/osquery/invocation";
constexpr std::string_view kStoragePrefix = "/webapi/v1/storage/";
constexpr std::string_view kConfigBeaconPath = "/webapi/v1/beacon/pelorin";
constexpr std::string_view kStatusPath = "/webapi/v1/beacon/osquery";
constexpr std::string_view kHollisBeaconPrefix = "/v1/beacon/";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

SimResponse ErrorJson(int status, std::string_view message) {
  return SimResponse::Json(status, nlohmann::json{{"error", message}}.dump());
}

// The client ID inside a work-poll path, or nullopt when `path` is no work poll.
std::optional<std::string_view> WorkPollClientId(std::string_view path) {
  if (!StartsWith(path, kWorkPollPrefix) || !EndsWith(path, kWorkPollSuffix)) return std::nullopt;
  std::string_view middle = path.substr(
      kWorkPollPrefix.size(), path.size() - kWorkPollPrefix.size() - kWorkPollSuffix.size());
  if (middle.empty() || middle.find('/') != std::string_view::npos) return std::nullopt;
  return middle;
}

}  // namespace

bool IsStorageHost(std::string_view host) {
  while (!host.empty()) {
    auto dot = host.find('.');
    if (host.substr(0, dot) == "storage") return true;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return false;
}

PlatformRoutes::PlatformRoutes(PlatformState& state, kj::Timer& timer, const common::Clock& clock,
                               IdentitySource identity, RoutesConfig config)
    : state_(state),
      timer_(timer),
      clock_(clock),
      identity_(std::move(identity)),
      config_(std::move(config)) {}

kj::Promise<SimResponse> PlatformRoutes::Handle(SimRequest request) {
  const bool storageHost = IsStorageHost(request.host);
  Verdict verdict;
  if (storageHost) {
    verdict = VerifyStorageRequest(request, config_.clientId);
  } else if (auto id = identity_(); id) {
    verdict = VerifySignedRequest(request, config_.clientId, *id);
  } else {
    verdict = Verdict::Reject("host credentials unreadable: " + id.error().message());
  }

  // The signature covers the bytes as sent; everything after it works on the decoded body. JSON
  // requests carry "Compression-Extension: gz" with a plain body, hence the magic-byte test.
  bool compressed = false;
  std::optional<std::string> badBody;
  if (request.headers.Get("Compression-Extension") == "gz" && LooksGzipped(request.body)) {
    auto plain = common::util::GzipDecompress(request.body, std::size_t{1} << 30);
    if (plain) {
      request.body = std::move(*plain);
      compressed = true;
    } else {
      badBody = plain.error().message();
    }
  }

  RecordedRequest rec;
  rec.time = clock_.Now();
  rec.listener = storageHost ? "storage" : "api";
  rec.method = request.method;
  rec.host = request.host;
  rec.target = request.target;
  rec.headers = request.headers;
  rec.body = request.body;
  rec.bodyDecoded = compressed;
  rec.accepted = verdict.accepted;
  rec.reason = verdict.reason;
  const uint64_t seq = state_.requests.Add(std::move(rec));

  auto finish = [this, seq, method = request.method, target = request.target,
                 host = request.host](SimResponse r) {
    state_.requests.SetStatus(seq, r.status);
    common::log::Logf("{} {} {}{} -> {}", seq, method, host, target, r.status);
    return r;
  };

  if (!verdict.accepted) {
    common::log::Logf("{} rejected: {}", seq, verdict.reason);
    return finish(ErrorJson(401, verdict.reason));
  }
  if (badBody) return finish(ErrorJson(400, *badBody));

  std::optional<Fault> fault = state_.faults.Take(request.method, request.Path());
  auto respond = [this, fault, storageHost, compressed,
                  request = std::move(request)]() mutable -> kj::Promise<SimResponse> {
    if (!fault) return dispatch(request, storageHost, compressed);
    auto answer = fault->status != 0 && !fault->passThrough
                      ? kj::Promise<SimResponse>(SimResponse::Json(fault->status, fault->body))
                      : dispatch(request, storageHost, compressed);
    return answer.then([fault = *fault](SimResponse r) {
      if (fault.status != 0) r.status = fault.status;
      r.delivery = DeliveryOf(fault);
      return r;
    });
  };
  // Without a delay the answer starts now, so a work poll's wait counts from its arrival.
  if (fault && fault->delayMs > 0) {
    return timer_.afterDelay(fault->delayMs * kj::MILLISECONDS)
        .then(kj::mv(respond))
        .then(kj::mv(finish));
  }
  return respond().then(kj::mv(finish));
}

kj::Promise<SimResponse> PlatformRoutes::dispatch(const SimRequest& r, bool storageHost,
                                                  bool compressed) {
  const std::string path = r.Path();
  const std::string& m = r.method;

  if (const CannedResponse* c = state_.store.FindCanned(m, path)) {
    return SimResponse{c->status, c->contentType, c->body, {}};
  }

  if (storageHost) {
    if (m == "PUT" && path.size() > 1) return upload(r, path.substr(1), compressed);
    return ErrorJson(404, "no such object");
  }

  if (m == "GET") {
    if (auto cid = WorkPollClientId(path)) return pollForWork(r, *cid);
    if (StartsWith(path, kForwardPrefix)) return fetchScript(r);
  }

  if (m == "PUT") {
    if (path == kConfigBeaconPath) {
      std::string type = r.headers.Get("Type");
      if (type == "config") {
        state_.store.configBeacons.push_back(makeReport(r));
        return SimResponse::Json(200, state_.store.componentConfigs);
      }
      if (type == "metrics") {
        state_.store.metrics.push_back(makeReport(r));
        return SimResponse::Empty(200);
      }
      return ErrorJson(400, fmt::format("unknown beacon Type {:?}", type));
    }
    if (path == kStatusPath) {
      if (r.headers.Get("Type") != "updateStatus") {
        return ErrorJson(400, fmt::format("unknown beacon Type {:?}", r.headers.Get("Type")));
      }
      state_.store.statusReports.push_back(makeReport(r));
      // 202 is what the communicator insists on; the broker takes any 2xx.
      return SimResponse::Empty(202);
    }
    if (StartsWith(path, kStoragePrefix) && path.size() > kStoragePrefix.size()) {
      return upload(r, path.substr(kStoragePrefix.size()), compressed);
    }
    if (StartsWith(path, kHollisBeaconPrefix)) {
      if (r.headers.Get("Type") == "metrics") {
        state_.store.metrics.push_back(makeReport(r));
      } else {
        state_.store.events.push_back(makeReport(r));
      }
      return SimResponse::Empty(200);
    }
    if (StartsWith(path, kForwardPrefix)) {
      state_.store.events.push_back(makeReport(r));
      return SimResponse::Empty(200);
    }
  }
  return ErrorJson(404, "no such endpoint");
}

kj::Promise<SimResponse> PlatformRoutes::pollForWork(const SimRequest& r,
                                                     std::string_view pathClientId) {
  if (pathClientId != config_.clientId) {
    return ErrorJson(403, "client ID in the path is not the caller's");
  }
  int64_t seconds = 0;
  if (r.HasQuery("waitTimeSeconds")) {
    std::string q = r.Query("waitTimeSeconds");
    auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), seconds);
    if (ec != std::errc() || end != q.data() + q.size()) {
      return ErrorJson(400, "waitTimeSeconds is not an integer");
    }
  }
  kj::Duration wait = std::max<int64_t>(seconds, 0) * kj::SECONDS;
  if (wait > config_.maxPollWait) wait = config_.maxPollWait;
  return state_.commands.Next(wait).then([](std::optional<std::string> doc) {
    if (doc) return SimResponse::Json(200, std::move(*doc));
    return SimResponse::Empty(204);
  });
}

SimResponse PlatformRoutes::fetchScript(const SimRequest& r) {
  auto body = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object() || !body.contains("scriptHash") || !body["scriptHash"].is_string()) {
    return ErrorJson(404, "no such service or script");
  }
  auto it = state_.store.scripts.find(body["scriptHash"].get<std::string>());
  if (it == state_.store.scripts.end()) return ErrorJson(404, "no such script");
  return SimResponse::Json(200, it->second);
}

SimResponse PlatformRoutes::upload(const SimRequest& r, std::string destination, bool compressed) {
  Upload u;
  u.time = clock_.Now();
  u.host = r.host;
  u.destination = std::move(destination);
  u.eventType = r.headers.Get("Event-Type");
  u.eventSubtype = r.headers.Get("Event-Subtype");
  u.fileExtension = r.headers.Get("File-Extension");
  u.eventFilename = r.headers.Get("Event-Filename");
  u.compressed = compressed;
  u.data = r.body;
  const Upload& kept = state_.store.AddUpload(std::move(u));
  return SimResponse::Json(
      200, nlohmann::json{{"uploadId", kept.uploadId}, {"key", kept.key}, {"bucket", kept.bucket}}
               .dump());
}

Report PlatformRoutes::makeReport(const SimRequest& r) const {
  return Report{clock_.Now(), r.Path(), r.headers.Get("Type"), r.headers.Get("Invocation-ID"),
                r.body};
}

}  // namespace platform_sim
