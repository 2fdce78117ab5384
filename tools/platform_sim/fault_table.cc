/*
 * Converts faults between admin JSON and Fault, checking ranges, and keeps the active ones. Take
 * finds the first fault whose method and path prefix match, returns a copy, and counts it down,
 * removing it when the count reaches zero.
 */
#include "tools/platform_sim/fault_table.h"

namespace platform_sim {

common::Result<Fault> FaultFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return common::Error("a fault is a JSON object");
  Fault f;
  // value() throws when a member exists with the wrong type, such as "status" given as a string;
  // missing members take the defaults.
  try {
    f.method = j.value("method", "");
    f.pathPrefix = j.value("path", "");
    f.status = j.value("status", 0);
    f.body = j.value("body", "");
    f.delayMs = j.value("delayMs", int64_t{0});
    f.passThrough = j.value("passThrough", false);
    f.count = j.value("count", 1);
    f.delivery = j.value("delivery", "");
  } catch (const nlohmann::json::exception& e) {
    return common::Error(std::string("bad fault: ") + e.what());
  }
  if (f.pathPrefix.empty() || f.pathPrefix.front() != '/') {
    return common::Error("a fault needs a \"path\" starting with /");
  }
  if (f.delivery != "" && f.delivery != "reset" && f.delivery != "trickle") {
    return common::Error("\"delivery\" is \"reset\" or \"trickle\"");
  }
  // A fault must change something, so passThrough alone with no status is refused.
  if (f.status == 0 && f.delayMs <= 0 && f.delivery.empty()) {
    return common::Error("a fault needs a \"status\", a \"delayMs\" or a \"delivery\"");
  }
  if (f.status != 0 && (f.status < 100 || f.status > 599)) {
    return common::Error("\"status\" must lie between 100 and 599");
  }
  if (f.delayMs < 0 || f.delayMs > 600000) {
    return common::Error("\"delayMs\" must lie between 0 and 600000");
  }
  if (f.count == 0) return common::Error("\"count\" 0 would never apply");
  return f;
}

nlohmann::json FaultToJson(const Fault& f) {
  return {{"method", f.method}, {"path", f.pathPrefix},  {"status", f.status},
          {"body", f.body},     {"delayMs", f.delayMs},  {"passThrough", f.passThrough},
          {"count", f.count},   {"delivery", f.delivery}};
}

std::optional<Fault> FaultTable::Take(std::string_view method, std::string_view path) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    // This is a plain prefix match, so "/api" also matches "/apix".
    if (path.substr(0, it->pathPrefix.size()) != it->pathPrefix) continue;
    Fault f = *it;
    // A negative count never goes down, so such faults apply forever. The copy is taken first
    // because erase invalidates the iterator.
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

}  // namespace platform_sim
