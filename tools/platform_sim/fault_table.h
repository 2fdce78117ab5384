#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace platform_sim {

// A misbehaviour to apply to matching requests. Admin JSON members in parentheses.
struct Fault {
  std::string method;      // ("method") empty matches any method
  std::string pathPrefix;  // ("path") the request path must start with it
  int status = 0;          // ("status") answer with this status; 0 keeps the normal answer
  std::string body;        // ("body") body of a status answer
  int64_t delayMs = 0;     // ("delayMs") wait this long before answering
  // ("passThrough") handle the request normally, then replace the status with `status`.
  bool passThrough = false;
  int count = 1;  // ("count") answers it applies to; below 0 forever
  // ("delivery") "reset" drops the connection halfway through the answer, "trickle" sends its
  // body one byte a second; empty sends it whole.
  std::string delivery;
};

common::Result<Fault> FaultFromJson(const nlohmann::json& j);
nlohmann::json FaultToJson(const Fault& f);

// Faults in the order they were added; the first match wins. Event-loop thread only.
class FaultTable final {
 public:
  void Add(Fault f) { faults_.push_back(std::move(f)); }
  // Uses up one application of the first fault matching the request.
  std::optional<Fault> Take(std::string_view method, std::string_view path);
  const std::vector<Fault>& all() const { return faults_; }
  void Clear() { faults_.clear(); }

 private:
  std::vector<Fault> faults_;
};

}  // namespace platform_sim
