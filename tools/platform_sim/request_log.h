#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/http/header_map.h"

namespace platform_sim {

struct RecordedRequest {
  uint64_t seq = 0;
  std::chrono::system_clock::time_point time;
  std::string listener;  // "api" or "storage"
  std::string method;
  std::string host;
  std::string target;
  common::http::HeaderMap headers;
  std::string body;          // gunzipped when it arrived gzip-compressed
  bool bodyDecoded = false;  // true when `body` was gunzipped
  bool accepted = false;
  std::string reason;  // why it was rejected
  int status = 0;      // 0 while no answer has gone out
};

// Every request the simulator received, in arrival order. Event-loop thread only.
class RequestLog final {
 public:
  // Stores `r` with the next sequence number and returns that number.
  uint64_t Add(RecordedRequest r);
  void SetStatus(uint64_t seq, int status);
  const std::deque<RecordedRequest>& all() const { return requests_; }
  void Clear() { requests_.clear(); }

  // Requests whose path starts with `pathPrefix`, as a JSON array.
  nlohmann::json ToJson(std::string_view pathPrefix) const;

 private:
  uint64_t next_ = 1;
  std::deque<RecordedRequest> requests_;
};

int64_t UnixMillis(std::chrono::system_clock::time_point t);
// A body as JSON members: "body" when it is valid UTF-8, else "bodyBase64".
void PutBody(nlohmann::json& obj, const std::string& body);
bool IsValidUtf8(std::string_view s);

}  // namespace platform_sim
