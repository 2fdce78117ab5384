/*
 * Parses a script document in two passes. First, a SAX pass with DuplicateCheck refuses repeated
 * member names and nesting deeper than kMaxDepth before any value is read. Second, a full parse
 * feeds the typed readers, which fill ScriptCommandData one field at a time and stop at the first
 * type error. At the top level, for the command and shell lists, and for their elements, a null or
 * absent value gives the default instead of an error.
 */
#include "brantle/scriptexec/script_command_data.h"

#include <set>

#include "common/json/member_name.h"

namespace brantle::scriptexec {

using common::Error;
using common::Result;
using common::Status;
using common::json::FoldMemberName;
using common::json::Json;

namespace {

// Counts every open object and array; push refuses the one that would make 65.
constexpr std::size_t kMaxDepth = 64;

// Checks the document's shape before it is read: no repeated member names, bounded nesting. The
// document and each command are records whose names match in any case, so names that differ only
// in case collide there; inside free-form values (`metadata`) names are exact.
class DuplicateCheck final : public nlohmann::json_sax<Json> {
 public:
  // Holds the reason for the first refusal; it stays empty when the parse failed without a
  // recorded reason, and the caller then reports "invalid JSON".
  std::string problem;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // A frame is a record (names folded) only at the top level or directly inside the command list;
  // every other object is a map with exact names.
  bool start_object(std::size_t) override {
    // The document itself, or an element of its command list.
    const bool record = stack_.empty() || (stack_.back().kind == Kind::kCommandList);
    return push(record ? Kind::kRecord : Kind::kMap);
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override {
    // The list counts as the command list only when the one open frame is the top-level object and
    // its latest key folds to "commands", so a "commands" array nested deeper is an ordinary list.
    const bool commands = stack_.size() == 1 && FoldMemberName(stack_.back().lastKey) == "commands";
    return push(commands ? Kind::kCommandList : Kind::kList);
  }
  bool end_array() override { return pop(); }
  bool key(string_t& k) override {
    // The parser calls key only inside an object, so the stack is never empty here.
    Frame& frame = stack_.back();
    frame.lastKey = k;
    // In a record "Execute" and "execute" fold to the same name and collide; in a map such as
    // metadata they are two distinct names.
    if (!frame.names.insert(frame.kind == Kind::kRecord ? FoldMemberName(k) : k).second) {
      problem = "duplicate member name \"" + k + "\"";
      return false;
    }
    return true;
  }
  // Keeps the library's message so the caller can return it in place of "invalid JSON".
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    problem = e.what();
    return false;
  }

 private:
  enum class Kind { kRecord, kMap, kCommandList, kList };
  struct Frame {
    Kind kind;
    std::set<std::string> names;
    std::string lastKey;
  };
  // Returning false stops the SAX parse, and the caller reports `problem`.
  bool push(Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      problem = "document nested too deeply";
      return false;
    }
    stack_.push_back({kind, {}, {}});
    return true;
  }
  bool pop() {
    stack_.pop_back();
    return true;
  }
  std::vector<Frame> stack_;
};

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

Status ReadCommands(const Json& doc, ScriptCommandData& out) {
  const Json* list = common::json::FindMember(doc, "commands");
  // An absent or null list leaves the command list empty without error.
  if (list == nullptr || list->is_null()) return Status::Ok();
  if (!list->is_array()) return common::json::FieldTypeError(*list, "commands", "[]ScriptCommand");
  for (const Json& item : *list) {
    ScriptCommand cmd;
    // A null element still takes a slot: a command with an empty line and empty metadata.
    if (item.is_null()) {
      out.commands.push_back(cmd);
      continue;
    }
    if (!item.is_object()) return common::json::FieldTypeError(item, "commands", "ScriptCommand");
    if (auto st = common::json::ReadString(item, "execute", cmd.execute); !st) return st;
    if (HasNul(cmd.execute)) return Error("command line holds a NUL byte");
    // Absent or null metadata keeps the default empty object.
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
    // A null shell entry becomes an empty name, which keeps the positions of later entries.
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
  // Strict mode (the fifth argument) makes trailing text after the value an error; comments are
  // not ignored, so a comment is an error as well.
  if (!Json::sax_parse(document.begin(), document.end(), &check,
                       nlohmann::json::input_format_t::json, true, false)) {
    return Error(check.problem.empty() ? "invalid JSON" : check.problem);
  }
  // The checked bytes are parsed again to build the tree that the readers walk.
  auto doc = common::json::Parse(document);
  if (!doc) return doc.error();
  ScriptCommandData out;
  // A document that is just null gives every field its default.
  if (doc->is_null()) return out;
  // An empty field name marks the error as belonging to the document itself.
  if (!doc->is_object()) return common::json::FieldTypeError(*doc, "", "ScriptCommandData");
  if (auto st = common::json::ReadString(*doc, "metadata", out.metadata); !st) return st.error();
  if (auto st = common::json::ReadInt(*doc, "version", out.version, "int"); !st) return st.error();
  if (auto st = common::json::ReadString(*doc, "type", out.type); !st) return st.error();
  if (auto st = ReadShells(*doc, out); !st) return st.error();
  if (auto st = ReadCommands(*doc, out); !st) return st.error();
  return out;
}

}  // namespace brantle::scriptexec
