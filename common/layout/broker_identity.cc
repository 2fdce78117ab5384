/*
 * Reads the broker's identity: GetClientID renders the "Client-ID" member of bootstrap.cfg as
 * text, and GetHostname asks the system. Both return text, logging or substituting on failure.
 */
#include "common/layout/broker_identity.h"

#include <unistd.h>

#include "common/json/go_json.h"
#include "common/layout/json_file.h"
#include "common/log/logger.h"

namespace common::layout {
namespace {

// Go's default text form of a decoded JSON value.
std::string DefaultText(const nlohmann::ordered_json& v) {
  // Null gives empty text, as a missing member does in GetClientID; numbers and other kinds take
  // their JSON text, so 12 becomes "12".
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return json::Marshal(v);
  return json::Marshal(v);
}

}  // namespace

std::string GetClientID(const std::string& bootstrapCfgPath) {
  auto bytes = ReadWholeFile(bootstrapCfgPath);
  if (!bytes) {
    log::Log(bytes.error().message());
    return "";
  }
  auto doc = json::Parse(*bytes);
  if (!doc) {
    log::Log(doc.error().message());
    return "";
  }
  if (!doc->is_object()) {
    log::Log("bootstrap.cfg holds a JSON " + std::string(doc->type_name()) + ", not an object");
    return "";
  }
  auto it = doc->find("Client-ID");
  std::string id = it == doc->end() ? "" : DefaultText(*it);
  log::Log("clientID: " + id);
  return id;
}

std::string GetHostname() {
  char buf[256] = {};
  // One byte less than the buffer is offered, and the buffer starts zeroed, so the last byte
  // always stays a terminator.
  if (::gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

}  // namespace common::layout
