#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace platform_sim {

struct Upload {
  std::string uploadId;
  std::string key;
  std::string bucket;
  std::string host;
  std::string destination;
  std::string eventType;
  std::string eventSubtype;
  std::string fileExtension;
  std::string eventFilename;
  bool compressed = false;  // arrived gzip-compressed; `data` holds the decoded bytes
  std::string data;
  std::chrono::system_clock::time_point time;
};

// A JSON body the platform received and keeps for inspection (status reports, beacons, metrics,
// component events).
struct Report {
  std::chrono::system_clock::time_point time;
  std::string path;
  std::string type;          // the "Type" header
  std::string invocationId;  // the "Invocation-ID" header (status reports)
  std::string body;
};

// A fixed answer for one method and path (query ignored), e.g. a forward-API service.
struct CannedResponse {
  std::string method;
  std::string path;
  int status = 200;
  std::string contentType;
  std::string body;
};

common::Result<CannedResponse> CannedResponseFromJson(const nlohmann::json& j);

// What the platform has received and what it will answer with. Event-loop thread only.
class PlatformStore final {
 public:
  static constexpr std::string_view kBucket = "platform-sim-results";

  // Gives the upload its id and key and keeps it; returns the kept record.
  const Upload& AddUpload(Upload u);
  const std::vector<Upload>& uploads() const { return uploads_; }
  const Upload* FindUpload(std::string_view key) const;

  std::vector<Report> statusReports;
  std::vector<Report> configBeacons;
  std::vector<Report> metrics;
  std::vector<Report> events;  // PUT /v1/forward/... and other beacons

  // Answer to configuration beacons: a JSON array of {"config","component"}.
  std::string componentConfigs = "[]";

  // Script documents by the lower-case hex SHA-256 of their bytes.
  std::map<std::string, std::string> scripts;

  std::vector<CannedResponse> canned;
  const CannedResponse* FindCanned(std::string_view method, std::string_view path) const;

  void Clear();

 private:
  uint64_t nextUpload_ = 1;
  std::vector<Upload> uploads_;
};

nlohmann::json UploadToJson(const Upload& u);
// The report's body is embedded as JSON when it parses, else as text ("bodyText").
nlohmann::json ReportToJson(const Report& r);

}  // namespace platform_sim
