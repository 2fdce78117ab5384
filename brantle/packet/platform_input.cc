/*
 * Parses the command input document into PlatformInputJson, using shared JSON helpers that match
 * member names without regard to case. Typed readers fail on a value of the wrong kind and leave
 * fields alone when a member is absent or null. commandData is not decoded; its raw bytes are cut
 * from the original body text. IsEmpty and ParametersToJson work on the parsed result.
 */
#include "brantle/packet/platform_input.h"

#include <utility>
#include <vector>

#include "common/json/go_json.h"
#include "common/json/raw_members.h"

namespace brantle::packet {
namespace {

using common::Error;
using common::Status;
using common::json::Json;

// ---- Typed reading of members. ----

using common::json::KindName;
using common::json::ReadBool;
using common::json::ReadString;

// Passes "int64" as the target type, so that name appears in the error when a value is not a whole
// number or does not fit.
Status ReadInt(const Json& obj, std::string_view name, int64_t& out) {
  return common::json::ReadInt(obj, name, out, "int64");
}

// The nested object `name`: nullptr when absent or null, an error when not an object.
common::Result<const Json*> ReadObject(const Json& obj, std::string_view name) {
  const Json* m = common::json::FindMember(obj, name);
  // A null pointer means "leave the defaults", so callers read the nested members only when a real
  // object is present.
  if (m == nullptr || m->is_null()) return static_cast<const Json*>(nullptr);
  if (!m->is_object()) return common::json::FieldTypeError(*m, name, "object");
  return m;
}

// Stops the enclosing reader at the first failing member and hands its error back unchanged.
#define RETURN_IF_ERROR(expr)                            \
  do {                                                   \
    if (Status s_ = (expr); !s_.ok()) return s_.error(); \
  } while (false)

Status ReadSecurity(const Json& obj, Security& out) {
  RETURN_IF_ERROR(ReadString(obj, "sha256Checksum", out.sha256Checksum));
  RETURN_IF_ERROR(ReadInt(obj, "expiry", out.expiry));
  return Status::Ok();
}

Status ReadParameters(const Json& obj, Parameters& out) {
  RETURN_IF_ERROR(ReadBool(obj, "disableEncryption", out.disableEncryption));
  RETURN_IF_ERROR(ReadString(obj, "path", out.path));
  RETURN_IF_ERROR(ReadString(obj, "content", out.content));
  RETURN_IF_ERROR(ReadString(obj, "signature", out.signature));
  auto security = ReadObject(obj, "security");
  if (!security) return security.error();
  // Security is read only when present, so an absent or null security keeps an empty checksum and
  // expiry 0.
  if (*security != nullptr) RETURN_IF_ERROR(ReadSecurity(**security, out.security));
  RETURN_IF_ERROR(ReadInt(obj, "timeoutSeconds", out.timeoutSeconds));
  RETURN_IF_ERROR(ReadInt(obj, "maxCpu", out.maxCpu));
  RETURN_IF_ERROR(ReadInt(obj, "maxMemory", out.maxMemory));
  return Status::Ok();
}

using common::json::RawMember;

Status ReadCommandBody(const Json& obj, std::string_view raw, CommandBody& out) {
  RETURN_IF_ERROR(ReadString(obj, "cmdType", out.cmdType));
  RETURN_IF_ERROR(ReadString(obj, "invocationType", out.invocationType));
  // keepNull is true, so a JSON null is stored as the text "null" and still counts as present. An
  // absent member leaves commandData unset.
  if (auto data = RawMember(raw, "commandData", /*keepNull=*/true)) out.commandData = *data;
  auto parameters = ReadObject(obj, "parameters");
  if (!parameters) return parameters.error();
  if (*parameters != nullptr) RETURN_IF_ERROR(ReadParameters(**parameters, out.parameters));
  return Status::Ok();
}

}  // namespace

common::Result<PlatformInputJson> ParsePlatformInputJson(std::string_view body) {
  auto doc = common::json::Parse(body);
  if (!doc) return doc.error();
  PlatformInputJson input;
  // A top-level null is not an error; it returns a default document, which IsEmpty reports as
  // empty.
  if (doc->is_null()) return input;
  if (!doc->is_object()) {
    return Error("json: cannot unmarshal " + std::string(KindName(*doc)) +
                 " into the command input document");
  }
  RETURN_IF_ERROR(ReadString(*doc, "metadata", input.metadata));
  RETURN_IF_ERROR(ReadString(*doc, "invocationID", input.invocationID));
  RETURN_IF_ERROR(ReadString(*doc, "destination", input.destination));
  auto command = ReadObject(*doc, "command");
  if (!command) return command.error();
  if (*command != nullptr) {
    // The raw text of the "command" member is searched again for commandData, so the stored bytes
    // are the ones received. If it cannot be found, an empty view is passed and commandData stays
    // unset.
    std::string_view raw = RawMember(body, "command", /*keepNull=*/false).value_or("");
    RETURN_IF_ERROR(ReadCommandBody(**command, raw, input.command));
  }
  return input;
}

// Only fields that give the agent something to do are checked. Destination, signature, security
// and numbers are left out, and a commandData that is present counts even when it is null.
bool IsEmpty(const PlatformInputJson& input) {
  return input.invocationID.empty() && input.metadata.empty() && input.command.cmdType.empty() &&
         input.command.invocationType.empty() && input.command.parameters.path.empty() &&
         input.command.parameters.content.empty() && !input.command.commandData.has_value();
}

std::string ParametersToJson(const Parameters& p) {
  Json out = Json::object();
  // Optional members are added before security and the numbers. The marshalled output keeps this
  // insertion order.
  if (p.disableEncryption) out["disableEncryption"] = true;
  if (!p.path.empty()) out["path"] = p.path;
  if (!p.content.empty()) out["content"] = p.content;
  if (!p.signature.empty()) out["signature"] = p.signature;
  Json security = Json::object();
  security["sha256Checksum"] = p.security.sha256Checksum;
  security["expiry"] = p.security.expiry;
  out["security"] = std::move(security);
  out["timeoutSeconds"] = p.timeoutSeconds;
  out["maxCpu"] = p.maxCpu;
  out["maxMemory"] = p.maxMemory;
  return common::json::Marshal(out);
}

}  // namespace brantle::packet
