/*
 * Routes operator requests on /admin/ paths to the shared PlatformState: queued commands, recorded
 * requests and connections, uploads, reports, canned responses, faults, scripts and resets. Handle
 * matches the path and then the method, and anything unmatched falls through to a 404. Replies are
 * JSON built by Ok and Fail, except raw upload bytes and stored component configs. Faults and
 * canned responses go through ParseList, so one invalid item rejects the whole body before any is
 * added. Signing uses the optional signer and the injected clock for default expiries.
 */
#include "tools/platform_sim/admin_api.h"

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/settings.h"
#include "common/util/hex.h"
#include "tools/platform_sim/archive_view.h"
#include "tools/platform_sim/digest.h"
#include "tools/platform_sim/script_command_signing.h"

namespace platform_sim {

namespace {

using nlohmann::json;

// Both prefixes end in "/"; everything after them is the upload key.
constexpr std::string_view kUploadPrefix = "/admin/uploads/";
constexpr std::string_view kArchivePrefix = "/admin/archives/";

// Status defaults to 200; command queuing passes 202.
SimResponse Ok(const json& j, int status = 200) { return SimResponse::Json(status, j.dump()); }

SimResponse Fail(int status, std::string_view message) {
  return SimResponse::Json(status, json{{"error", message}}.dump());
}

json ReportsToJson(const std::vector<Report>& reports) {
  json out = json::array();
  for (const Report& r : reports) out.push_back(ReportToJson(r));
  return out;
}

// Accepts one object or an array of them.
template <typename T, typename Parse>
common::Result<std::vector<T>> ParseList(const std::string& body, Parse parse) {
  // Parsing without exceptions yields a discarded value for malformed text, so "not json" becomes
  // an error result instead of a throw.
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return common::Error("body is not JSON");
  // A single object is wrapped, so {"path":"/x"} and [{"path":"/x"}] are handled alike.
  if (!j.is_array()) j = json::array({j});
  std::vector<T> out;
  for (const json& item : j) {
    auto parsed = parse(item);
    // The first item that fails ends the parse and its error is the whole result; nothing parsed
    // before it is returned.
    if (!parsed) return parsed.error();
    out.push_back(std::move(*parsed));
  }
  return out;
}

}  // namespace

SimResponse AdminApi::Handle(const SimRequest& r) {
  const std::string path = r.Path();
  const std::string& m = r.method;
  PlatformStore& store = state_.store;

  if (path == "/admin/health") return Ok({{"ok", true}});

  if (path == "/admin/commands") {
    if (m == "POST") {
      // Only an empty body is refused here; any other body goes to SignRunScriptCommand.
      if (r.body.empty()) return Fail(400, "empty command document");
      // Unsigned run-script commands are signed as the platform would (an hour's validity).
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch());
      // What gets queued is whatever SignRunScriptCommand returns for the body, given the known
      // scripts and an expiry in seconds since the epoch; the reply reports the new pending count.
      state_.commands.Push(
          SignRunScriptCommand(r.body, signer_, store.scripts, now.count() + 3600));
      return Ok({{"pending", state_.commands.pending()}}, 202);
    }
    if (m == "GET") {
      return Ok({{"pending", state_.commands.pending()}, {"waiting", state_.commands.waiting()}});
    }
  }

  // The optional path query is a prefix filter; the tests show /webapi/ matching two of three
  // recorded requests.
  if (path == "/admin/requests" && m == "GET") return Ok(state_.requests.ToJson(r.Query("path")));
  if (path == "/admin/connections" && m == "GET") return Ok(state_.connections.ToJson());

  if (path == "/admin/uploads" && m == "GET") {
    json out = json::array();
    for (const Upload& u : store.uploads()) out.push_back(UploadToJson(u));
    return Ok(out);
  }
  // Anything after the prefix, slashes included, is the key: /admin/uploads/d/upload-000001.zip
  // looks up d/upload-000001.zip.
  if (path.rfind(kArchivePrefix, 0) == 0 && m == "GET") return listArchive(r);
  if (path.rfind(kUploadPrefix, 0) == 0 && m == "GET") {
    const Upload* u = store.FindUpload(std::string_view(path).substr(kUploadPrefix.size()));
    if (!u) return Fail(404, "no such upload");
    // Served as raw bytes with an octet-stream type, so binary archives come back unchanged.
    return SimResponse{200, "application/octet-stream", u->data, {}};
  }

  if (m == "GET") {
    if (path == "/admin/status-reports") return Ok(ReportsToJson(store.statusReports));
    if (path == "/admin/config-beacons") return Ok(ReportsToJson(store.configBeacons));
    if (path == "/admin/metrics") return Ok(ReportsToJson(store.metrics));
    if (path == "/admin/events") return Ok(ReportsToJson(store.events));
    if (path == "/admin/component-configs") {
      // componentConfigs is already text and is sent as stored, without reparsing.
      return SimResponse::Json(200, store.componentConfigs);
    }
    if (path == "/admin/faults") {
      json out = json::array();
      for (const Fault& f : state_.faults.all()) out.push_back(FaultToJson(f));
      return Ok(out);
    }
  }

  if (m == "POST") {
    if (path == "/admin/component-configs") {
      // Kept byte for byte: tests also need answers that are not a valid list.
      store.componentConfigs = r.body;
      return Ok({{"ok", true}});
    }
    if (path == "/admin/faults") return addFaults(r.body);
    if (path == "/admin/responses") return addResponses(r.body);
    if (path == "/admin/scripts") {
      // Scripts are keyed by the hex SHA-256 of their body, so posting the same body again
      // overwrites the same entry.
      std::string checksum = common::util::HexEncode(Sha256(r.body));
      store.scripts[checksum] = r.body;
      return Ok({{"sha256Checksum", checksum}});
    }
    if (path == "/admin/sign-script") return signScript(r);
    if (path == "/admin/reset") {
      // The tests show Reset emptying commands and faults and putting componentConfigs back to
      // "[]".
      state_.Reset();
      return Ok({{"ok", true}});
    }
  }
  // Known paths with an unsupported method also land here and get 404.
  return Fail(404, "no such admin endpoint");
}

SimResponse AdminApi::addFaults(const std::string& body) {
  auto faults = ParseList<Fault>(body, FaultFromJson);
  // A bad list answers 400 and leaves the existing faults untouched.
  if (!faults) return Fail(400, faults.error().message());
  for (Fault& f : *faults) state_.faults.Add(std::move(f));
  // The count covers all faults held, not only those just added; the same holds for responses
  // below.
  return Ok({{"faults", state_.faults.all().size()}});
}

SimResponse AdminApi::addResponses(const std::string& body) {
  auto responses = ParseList<CannedResponse>(body, CannedResponseFromJson);
  if (!responses) return Fail(400, responses.error().message());
  for (CannedResponse& c : *responses) state_.store.canned.push_back(std::move(c));
  return Ok({{"responses", state_.store.canned.size()}});
}

SimResponse AdminApi::signScript(const SimRequest& r) {
  // Without a signer this route answers 501 instead of signing.
  if (!signer_) return Fail(501, "no signing key");
  int64_t expiry =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count() +
      3600;
  if (r.HasQuery("expiry")) {
    std::string q = r.Query("expiry");
    // from_chars must consume the whole string: expiry=42 gives 42, while expiry=x or expiry=42x
    // fail with 400.
    auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), expiry);
    if (ec != std::errc() || end != q.data() + q.size()) {
      return Fail(400, "expiry is not an integer");
    }
  }
  auto signed_ = signer_->Sign(r.body, expiry);
  if (!signed_) return Fail(500, signed_.error().message());
  return Ok({{"sha256Checksum", signed_->sha256Checksum},
             {"expiry", signed_->expiry},
             {"signature", signed_->signature}});
}

// GET /admin/archives/{key}[?plain=1]: the entries of a stored zip archive, opened with the
// archive password (or without one for plain=1).
SimResponse AdminApi::listArchive(const SimRequest& r) {
  const std::string path = r.Path();
  const Upload* u = state_.store.FindUpload(std::string_view(path).substr(kArchivePrefix.size()));
  if (!u) return Fail(404, "no such upload");
  auto entries =
      ListArchiveEntries(u->data, r.Query("plain") == "1" ? "" : common::ArchivePassword());
  // An unreadable archive or entry answers 422, distinct from the 404 for an unknown key.
  if (!entries) return Fail(422, entries.error().message());
  return Ok(*entries);
}

}  // namespace platform_sim
