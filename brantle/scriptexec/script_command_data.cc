#include "brantle/scriptexec/script_command_data.h"

#include <set>

namespace brantle::scriptexec {

using common::Error;
using common::Result;
using common::Status;
using common::json::Json;

namespace {

constexpr std::size_t kMaxDepth = 64;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Checks the document's shape before it is read: no repeated member names, bounded nesting.
class DuplicateCheck final : public nlohmann::json_sax<Json> {
 public:
  std::string problem;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return push(true); }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override { return push(false); }
  bool end_array() override { return pop(); }
  bool key(string_t& k) override {
    if (!stack_.back().second.insert(Lower(k)).second) {
      problem = "duplicate member name \"" + k + "\"";
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    problem = e.what();
    return false;
  }

 private:
  bool push(bool object) {
    if (stack_.size() >= kMaxDepth) {
      problem = "document nested too deeply";
      return false;
    }
    stack_.push_back({object, {}});
    return true;
  }
  bool pop() {
    stack_.pop_back();
    return true;
  }
  std::vector<std::pair<bool, std::set<std::string>>> stack_;
};

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

Status ReadCommands(const Json& doc, ScriptCommandData& out) {
  const Json* list = common::json::FindMember(doc, "commands");
  if (list == nullptr || list->is_null()) return Status::Ok();
  if (!list->is_array()) return common::json::FieldTypeError(*list, "commands", "[]ScriptCommand");
  for (const Json& item : *list) {
    ScriptCommand cmd;
    if (item.is_null()) {
      out.commands.push_back(cmd);
      continue;
    }
    if (!item.is_object()) return common::json::FieldTypeError(item, "commands", "ScriptCommand");
    if (auto st = common::json::ReadString(item, "execute", cmd.execute); !st) return st;
    if (HasNul(cmd.execute)) return Error("command line holds a NUL byte");
    if (const Json* meta = common::json::FindMember(item, "metadata"); meta && !meta->is_null()) {
      if (!meta->is_object()) {
        return common::json::FieldTypeError(*meta, "metadata", "map[string]interface {}");
      }
      cmd.metadata = *meta;
    }
    out.commands.push_back(std::move(cmd));
  }
  return Status::Ok();
}

Status ReadShells(const Json& doc, ScriptCommandData& out) {
  const Json* list = common::json::FindMember(doc, "requiredShell");
  if (list == nullptr || list->is_null()) return Status::Ok();
  if (!list->is_array()) return common::json::FieldTypeError(*list, "requiredShell", "[]string");
  for (const Json& item : *list) {
    if (item.is_null()) {
      out.requiredShell.emplace_back();
      continue;
    }
    if (!item.is_string()) return common::json::FieldTypeError(item, "requiredShell", "string");
    if (HasNul(item.get<std::string>())) return Error("shell name holds a NUL byte");
    out.requiredShell.push_back(item.get<std::string>());
  }
  return Status::Ok();
}

}  // namespace

Result<ScriptCommandData> ParseScriptCommandData(std::string_view document) {
  DuplicateCheck check;
  if (!Json::sax_parse(document.begin(), document.end(), &check,
                       nlohmann::json::input_format_t::json, true, false)) {
    return Error(check.problem.empty() ? "invalid JSON" : check.problem);
  }
  auto doc = common::json::Parse(document);
  if (!doc) return doc.error();
  ScriptCommandData out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return common::json::FieldTypeError(*doc, "", "ScriptCommandData");
  if (auto st = common::json::ReadString(*doc, "metadata", out.metadata); !st) return st.error();
  if (auto st = common::json::ReadInt(*doc, "version", out.version, "int"); !st) return st.error();
  if (auto st = common::json::ReadString(*doc, "type", out.type); !st) return st.error();
  if (auto st = ReadShells(*doc, out); !st) return st.error();
  if (auto st = ReadCommands(*doc, out); !st) return st.error();
  return out;
}

}  // namespace brantle::scriptexec
