#include "brantle/packet/platform_input.h"

#include <cctype>
#include <utility>
#include <vector>

#include "common/json/go_json.h"

namespace brantle::packet {
namespace {

using common::Error;
using common::Status;
using common::json::Json;

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// ---- Raw member spans of text that is already known to be valid JSON. ----

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// `i` at an opening quote; returns the index just past the closing quote.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// `i` at the first byte of a value; returns the index just past it.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

// The members of a valid JSON object text, as (decoded name, raw value bytes), in document order.
std::vector<std::pair<std::string, std::string_view>> RawMembers(std::string_view obj) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = SkipSpace(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return out;
  i = SkipSpace(obj, i + 1);
  while (i < obj.size() && obj[i] == '"') {
    size_t nameEnd = SkipString(obj, i);
    std::string name;
    if (auto decoded = common::json::Parse(obj.substr(i, nameEnd - i));
        decoded && decoded->is_string()) {
      name = decoded->get<std::string>();
    }
    i = SkipSpace(obj, nameEnd);
    if (i < obj.size() && obj[i] == ':') i = SkipSpace(obj, i + 1);
    size_t valueEnd = SkipValue(obj, i);
    out.emplace_back(std::move(name), obj.substr(i, valueEnd - i));
    i = SkipSpace(obj, valueEnd);
    if (i < obj.size() && obj[i] == ',') i = SkipSpace(obj, i + 1);
  }
  return out;
}

// The raw value that the decoder would keep for `name`: the last matching member, except that a
// null does not replace an earlier object (as for a nested record). With `keepNull` a null counts
// like any other value (as for a raw field).
std::optional<std::string_view> RawMember(std::string_view obj, std::string_view name,
                                          bool keepNull) {
  std::optional<std::string_view> found;
  for (const auto& [key, raw] : RawMembers(obj)) {
    if (!EqualFoldAscii(key, name)) continue;
    if (!found || keepNull || raw != "null") found = raw;
  }
  return found;
}

// ---- Typed reading of members. ----

using common::json::KindName;
using common::json::ReadBool;
using common::json::ReadString;

Status ReadInt(const Json& obj, std::string_view name, int64_t& out) {
  return common::json::ReadInt(obj, name, out, "int64");
}

// The nested object `name`: nullptr when absent or null, an error when not an object.
common::Result<const Json*> ReadObject(const Json& obj, std::string_view name) {
  const Json* m = common::json::FindMember(obj, name);
  if (m == nullptr || m->is_null()) return static_cast<const Json*>(nullptr);
  if (!m->is_object()) return common::json::FieldTypeError(*m, name, "object");
  return m;
}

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
  if (*security != nullptr) RETURN_IF_ERROR(ReadSecurity(**security, out.security));
  RETURN_IF_ERROR(ReadInt(obj, "timeoutSeconds", out.timeoutSeconds));
  RETURN_IF_ERROR(ReadInt(obj, "maxCpu", out.maxCpu));
  RETURN_IF_ERROR(ReadInt(obj, "maxMemory", out.maxMemory));
  return Status::Ok();
}

Status ReadCommandBody(const Json& obj, std::string_view raw, CommandBody& out) {
  RETURN_IF_ERROR(ReadString(obj, "cmdType", out.cmdType));
  RETURN_IF_ERROR(ReadString(obj, "invocationType", out.invocationType));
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
    std::string_view raw = RawMember(body, "command", /*keepNull=*/false).value_or("");
    RETURN_IF_ERROR(ReadCommandBody(**command, raw, input.command));
  }
  return input;
}

bool IsEmpty(const PlatformInputJson& input) {
  return input.invocationID.empty() && input.metadata.empty() && input.command.cmdType.empty() &&
         input.command.invocationType.empty() && input.command.parameters.path.empty() &&
         input.command.parameters.content.empty() && !input.command.commandData.has_value();
}

std::string ParametersToJson(const Parameters& p) {
  Json out = Json::object();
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
