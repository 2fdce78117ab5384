/*
 * Keeps what the simulated platform received and the canned answers it gives, and turns stored
 * records into JSON. Uploads get a generated id and key when added and are found again by key.
 * Canned responses are parsed from JSON, checked, and looked up by exact method and path. Report
 * bodies are written in one of three forms, depending on whether they parse as JSON or are
 * readable text.
 */
#include "tools/platform_sim/platform_store.h"

#include <fmt/format.h>

#include "common/util/hex.h"
#include "tools/platform_sim/digest.h"
#include "tools/platform_sim/request_log.h"

namespace platform_sim {

common::Result<CannedResponse> CannedResponseFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return common::Error("a response is a JSON object");
  CannedResponse c;
  try {
    c.method = j.value("method", "GET");
    c.path = j.value("path", "");
    // A field of the wrong JSON type, such as a string "status", makes value() throw, and the
    // catch turns that into an error; missing fields take the defaults GET, 200 and empty strings.
    c.status = j.value("status", 200);
    c.contentType = j.value("contentType", "");
    c.body = j.value("body", "");
  } catch (const nlohmann::json::exception& e) {
    return common::Error(std::string("bad response: ") + e.what());
  }
  if (c.path.empty() || c.path.front() != '/') {
    return common::Error("a response needs a \"path\" starting with /");
  }
  if (c.status < 100 || c.status > 599) {
    return common::Error("\"status\" must lie between 100 and 599");
  }
  return c;
}

const Upload& PlatformStore::AddUpload(Upload u) {
  // The counter is never reset, not even by Clear, so ids stay unique for the life of the store;
  // the first upload with destination "logs" and extension "gz" gets id "upload-000001" and key
  // "logs/upload-000001.gz".
  u.uploadId = fmt::format("upload-{:06}", nextUpload_++);
  u.bucket = std::string(kBucket);
  u.key = u.destination.empty() ? u.uploadId : u.destination + "/" + u.uploadId;
  if (!u.fileExtension.empty()) u.key += "." + u.fileExtension;
  uploads_.push_back(std::move(u));
  return uploads_.back();
}

const Upload* PlatformStore::FindUpload(std::string_view key) const {
  for (const Upload& u : uploads_) {
    if (u.key == key) return &u;
  }
  return nullptr;
}

const CannedResponse* PlatformStore::FindCanned(std::string_view method,
                                                std::string_view path) const {
  // The latest definition wins, so a test can override an earlier one.
  for (auto it = canned.rbegin(); it != canned.rend(); ++it) {
    if (it->method == method && it->path == path) return &*it;
  }
  return nullptr;
}

void PlatformStore::Clear() {
  uploads_.clear();
  statusReports.clear();
  configBeacons.clear();
  metrics.clear();
  events.clear();
  componentConfigs = "[]";
  scripts.clear();
  canned.clear();
}

nlohmann::json UploadToJson(const Upload& u) {
  return {{"uploadId", u.uploadId},
          {"key", u.key},
          {"bucket", u.bucket},
          {"host", u.host},
          {"destination", u.destination},
          {"eventType", u.eventType},
          {"eventSubtype", u.eventSubtype},
          {"fileExtension", u.fileExtension},
          {"eventFilename", u.eventFilename},
          {"compressed", u.compressed},
          {"size", u.data.size()},
          {"sha256", common::util::HexEncode(Sha256(u.data))},
          {"timeMs", UnixMillis(u.time)}};
}

nlohmann::json ReportToJson(const Report& r) {
  nlohmann::json obj = {{"timeMs", UnixMillis(r.time)}, {"path", r.path}, {"type", r.type}};
  if (!r.invocationId.empty()) obj["invocationId"] = r.invocationId;
  // Text that parses as JSON is embedded as a value, other UTF-8 goes to "bodyText", and bytes
  // that are not UTF-8 go to "bodyBase64".
  auto parsed = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) {
    obj["body"] = std::move(parsed);
  } else if (IsValidUtf8(r.body)) {
    obj["bodyText"] = r.body;
  } else {
    obj["bodyBase64"] = Base64(r.body);
  }
  return obj;
}

}  // namespace platform_sim
