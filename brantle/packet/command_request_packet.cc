#include "brantle/packet/command_request_packet.h"

#include <fmt/format.h>

#include <utility>

#include "common/log/log_excerpt.h"
#include "common/log/logger.h"
#include "common/util/broker_utils.h"

namespace brantle::packet {
namespace {

using common::Error;
using common::json::Json;

// The raw bytes as a list of decimal byte values, "[91 93]".
std::string ByteList(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out.push_back(']');
  return out;
}

// ByteList of at most the first kLoggedBodyBytes bytes, then the full length when cut: platform
// data of any size goes into log lines and error texts this way.
std::string ByteListExcerpt(std::string_view bytes) {
  if (bytes.size() <= common::log::kLoggedBodyBytes) return ByteList(bytes);
  return fmt::format("{}...[{} bytes in all]",
                     ByteList(bytes.substr(0, common::log::kLoggedBodyBytes)), bytes.size());
}

using common::json::KindName;

// Decodes a JSON array of strings; a null gives nullopt, a null element an empty string.
common::Result<std::optional<std::vector<std::string>>> ParseStringArray(std::string_view raw) {
  if (raw.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error("unexpected end of JSON input");
  }
  auto doc = common::json::Parse(raw);
  if (!doc) return doc.error();
  if (doc->is_null()) return std::optional<std::vector<std::string>>();
  if (!doc->is_array()) {
    return Error("json: cannot unmarshal " + std::string(KindName(*doc)) + " into a string array");
  }
  std::vector<std::string> out;
  out.reserve(doc->size());
  for (auto& item : *doc) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(std::move(item.get_ref<std::string&>()));
    } else {
      return Error("json: cannot unmarshal " + std::string(KindName(item)) +
                   " into a string array element");
    }
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Go's %v text of a decoded value.
std::string ValueText(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(' ');
      out += ValueText(item);
      first = false;
    }
    return out + "]";
  }
  if (v.is_object()) {
    Json sorted = common::json::SortKeys(v);
    std::string out = "map[";
    bool first = true;
    for (const auto& [key, value] : sorted.items()) {
      if (!first) out.push_back(' ');
      out += key + ":" + ValueText(value);
      first = false;
    }
    return out + "]";
  }
  return common::json::Marshal(v);
}

// Keeps the first `limit` bytes of a text written piece by piece and counts the rest: the same
// excerpt as common::log::Excerpt of the whole text, without ever holding the whole text.
class BoundedText {
 public:
  explicit BoundedText(std::size_t limit) : limit_(limit) {}
  void Append(std::string_view piece) {
    total_ += piece.size();
    if (kept_.size() < limit_) kept_.append(piece.substr(0, limit_ - kept_.size()));
  }
  std::string Excerpt() const {
    if (total_ <= limit_) return kept_;
    return fmt::format("{}...[{} bytes in all]", kept_, total_);
  }

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
  std::string kept_;
};

// The %v text of the response map, cut as Excerpt cuts it; a fetch's records can be hundreds of
// thousands, so each is rendered alone rather than through a copy of them all.
std::string ResponseExcerpt(const std::map<std::string, std::vector<OutputRecord>>& response) {
  BoundedText text(common::log::kLoggedBodyBytes);
  text.Append("map[");
  bool firstKey = true;
  for (const auto& [key, records] : response) {  // sorted by bytes, as the map text is
    if (!firstKey) text.Append(" ");
    text.Append(key);
    text.Append(":[");
    bool first = true;
    for (const auto& record : records) {
      if (!first) text.Append(" ");
      text.Append(ValueText(record));
      first = false;
    }
    text.Append("]");
    firstKey = false;
  }
  text.Append("]");
  return text.Excerpt();
}

std::string StringList(const std::vector<std::string>& list) {
  return "[" + fmt::format("{}", fmt::join(list, " ")) + "]";
}

}  // namespace

common::Status CommandRequestPacket::ProcessCommandBody(const CommandBody& commandBody) {
  const Parameters& p = commandBody.parameters;
  if (command == kCommandSetConfig) {
    setConfigData = {{{"path", p.path}, {"content", p.content}}};
    return common::Status::Ok();
  }
  if (command == kCommandExecuteScript) {
    signatureVerificationData = SignatureVerificationData{p.signature, p.security};
    executeScriptThrottlingData = {
        {"timeoutSeconds", p.timeoutSeconds}, {"maxCpu", p.maxCpu}, {"maxMemory", p.maxMemory}};
  }
  std::string_view raw = commandBody.commandData ? std::string_view(*commandBody.commandData) : "";
  auto parsed = ParseStringArray(raw);
  if (!parsed) {
    return Error::Wrap(fmt::format("data in CommandData {} cannot be parsed as a string array: {}",
                                   ByteListExcerpt(raw), parsed.error().message()),
                       parsed.error());
  }
  commandData = std::move(*parsed);
  return common::Status::Ok();
}

namespace {

// About the size of a result document without records (the usual case for long command lists):
// reserved at once, so that a long document is not copied while it grows.
std::size_t EstimatedSize(const CommandRequestPacket& crp) {
  constexpr std::size_t kFixedPart = 1024;
  constexpr std::size_t kPerEntry = 48;  // the indentation, names and punctuation of one entry
  std::size_t size = kFixedPart + crp.error.size() + crp.metadata.size();
  if (crp.commandData) {
    for (const auto& command : *crp.commandData) size += command.size() + kPerEntry;
  }
  return size;
}

// The "response" list of a result document as MarshalIndent(…, "", "\t") writes it one level
// down: one entry per command, in the order of the commands, with its records or null.
void AppendResponses(std::string& out, const CommandRequestPacket& crp) {
  if (!crp.commandData || crp.commandData->empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  const auto& commands = *crp.commandData;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    out += "\t\t{\n\t\t\t\"command\": ";
    out += common::json::Marshal(Json(commands[i]));
    out += ",\n\t\t\t\"output\": ";
    auto it = crp.response.find(commands[i]);
    if (it == crp.response.end()) {
      out += "null";
    } else if (it->second.empty()) {
      out += "[]";
    } else {
      out += "[\n";
      for (std::size_t j = 0; j < it->second.size(); ++j) {
        out += "\t\t\t\t";
        out += common::json::MarshalIndent(common::json::SortKeys(it->second[j]), "\t\t\t\t", "\t");
        out += j + 1 < it->second.size() ? ",\n" : "\n";
      }
      out += "\t\t\t]";
    }
    out += i + 1 < commands.size() ? "\n\t\t},\n" : "\n\t\t}\n";
  }
  out += "\t]";
}

}  // namespace

// Written member by member in name order (as Go writes the record) rather than built as a tree
// first: a command list of hundreds of thousands of entries would cost hundreds of bytes each,
// twice over with the sorted copy.
common::Result<std::string> CommandRequestPacket::ToJson(std::string_view schemaVersion) const {
  std::string out;
  out.reserve(EstimatedSize(*this));
  out += "{\n";
  const auto member = [&out](std::string_view name, const Json& value) {
    out += "\t\"";
    out += name;
    out += "\": ";
    out += common::json::Marshal(value);
    out += ",\n";
  };
  member("architecture", architecture);
  member("clientId", clientID);
  member("cmdType", cmdType);
  member("cncComponentMemUsageBeforeRequestInKB", cncComponentMemUsageBeforeRequestInKB);
  member("cncComponentVersion", cncComponentVersion);
  member("componentName", "osquery");
  member("destination", destination);
  member("error", error);
  member("executionEndTime", executeEndTime);
  member("executionStartTime", executeStartTime);
  member("hostname", hostname);
  member("invocationId", invocationID);
  member("invocationType", invocationType);
  member("maxMemUsageForThisRequestInKB", MaxMemUsageForThisRequestInKB);
  member("metadata", metadata);
  member("osType", osType);
  out += "\t\"response\": ";
  AppendResponses(out, *this);
  out += ",\n\t\"schemaVersion\": ";
  out += common::json::Marshal(Json(std::string(schemaVersion)));
  out += "\n}";
  return out;
}

std::string CommandRequestPacket::GetCleanErrorResponse() const {
  std::string out;
  bool first = true;
  if (!commandData) return out;
  for (const auto& entry : *commandData) {
    auto it = response.find(entry);
    if (it == response.end()) continue;
    for (const auto& record : it->second) {
      if (!record.is_object()) continue;
      auto e = record.find("error");
      if (e == record.end() || !e->is_string()) continue;
      if (!first) out.push_back(',');
      out += e->get<std::string>();
      first = false;
    }
  }
  return out;
}

void CommandRequestPacket::SetEndTimeToNow() {
  executeEndTime = common::util::GetCurrentEpochTime();
}

std::string cleanWhiteSpaceBracketsAndQuotes(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(kSpace);
  text = text.substr(begin, end - begin + 1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
      case '[':
      case ']':
      case '{':
      case '}':
      case '\r':
      case '\n':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void setCRPError(CommandRequestPacket& crp, const std::string& message) {
  common::log::Log(message);
  crp.error = message;
}

std::string DumpCRP(const CommandRequestPacket& crp, bool withFieldNames) {
  std::vector<std::pair<std::string_view, std::string>> fields;
  // Each value at most a few KiB: a command's body or result may be megabytes.
  auto add = [&fields](std::string_view name, std::string value) {
    fields.emplace_back(name, common::log::Excerpt(value));
  };
  add("invocationID", crp.invocationID);
  add("command", crp.command);
  add("commandData", crp.commandData ? StringList(*crp.commandData) : "[]");
  {
    Json list = Json::array();
    for (const auto& m : crp.setConfigData) {
      Json o = Json::object();
      for (const auto& [k, v] : m) o[k] = v;
      list.push_back(std::move(o));
    }
    add("setConfigData", ValueText(list));
  }
  {
    Json o = Json::object();
    if (crp.signatureVerificationData) {
      o["signature"] = crp.signatureVerificationData->signature;
      o["security"] =
          fmt::format("{{{} {}}}", crp.signatureVerificationData->security.sha256Checksum,
                      crp.signatureVerificationData->security.expiry);
    }
    add("signatureVerificationData", ValueText(o));
  }
  {
    Json o = Json::object();
    for (const auto& [k, v] : crp.executeScriptThrottlingData) o[k] = v;
    add("executeScriptThrottlingData", ValueText(o));
  }
  add("cmdType", crp.cmdType);
  fields.emplace_back("response", ResponseExcerpt(crp.response));
  add("originator", crp.originator);
  fields.emplace_back("data", ByteListExcerpt(crp.data));  // cut by its bytes, not its rendering
  add("dataSizeInBytes", std::to_string(crp.dataSizeInBytes));
  add("error", crp.error);
  add("executeStartTime", std::to_string(crp.executeStartTime));
  add("executeEndTime", std::to_string(crp.executeEndTime));
  add("clientID", crp.clientID);
  add("metadata", crp.metadata);
  add("invocationType", crp.invocationType);
  add("destination", crp.destination);
  add("osType", crp.osType);
  add("architecture", crp.architecture);
  add("hostname", crp.hostname);
  add("cncComponentVersion", crp.cncComponentVersion);
  add("cncComponentMemUsageBeforeRequestInKB",
      std::to_string(crp.cncComponentMemUsageBeforeRequestInKB));
  add("MaxMemUsageForThisRequestInKB", std::to_string(crp.MaxMemUsageForThisRequestInKB));
  {
    std::string uploads = "[";
    for (size_t i = 0; i < crp.uploads.size(); ++i) {
      if (i > 0) uploads.push_back(' ');
      const auto& u = crp.uploads[i];
      uploads += withFieldNames
                     ? fmt::format("{{UploadId:{} Key:{} Bucket:{}}}", u.UploadId, u.Key, u.Bucket)
                     : fmt::format("{{{} {} {}}}", u.UploadId, u.Key, u.Bucket);
    }
    add("uploads", uploads + "]");
  }
  add("disableEncryption", crp.disableEncryption ? "true" : "false");

  std::string out = "&{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(' ');
    if (withFieldNames) {
      out += fields[i].first;
      out.push_back(':');
    }
    out += fields[i].second;
  }
  out.push_back('}');
  return out;
}

}  // namespace brantle::packet
