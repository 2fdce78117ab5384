#include "ferrow/raw_json.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "common/json/go_json.h"

namespace ferrow {
namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Builds a RawJson tree from nlohmann's event parser, which hands over the text of every number
// that is not a plain 64-bit integer (and integers print back exactly).
class RawBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  RawJson root;
  std::string error;

  bool null() override { return add(RawJson{}); }
  bool boolean(bool v) override {
    RawJson j;
    j.kind = RawJson::Kind::kBool;
    j.boolean = v;
    return add(std::move(j));
  }
  bool number_integer(number_integer_t v) override { return addNumber(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return addNumber(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return addNumber(s); }
  bool string(string_t& v) override {
    RawJson j;
    j.kind = RawJson::Kind::kString;
    j.text = std::move(v);
    return add(std::move(j));
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(RawJson::Kind::kObject); }
  bool key(string_t& k) override {
    stack_.back()->members.push_back({std::move(k), RawJson{}});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(RawJson::Kind::kArray); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

 private:
  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  bool addNumber(std::string text) {
    RawJson j;
    j.kind = RawJson::Kind::kNumber;
    j.text = std::move(text);
    return add(std::move(j));
  }
  // Places `v` where the parser is: the root, the next array item or the last key's value.
  RawJson* place(RawJson v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    RawJson& parent = *stack_.back();
    if (parent.kind == RawJson::Kind::kArray) {
      parent.items.push_back(std::move(v));
      return &parent.items.back();
    }
    parent.members.back().value = std::move(v);
    return &parent.members.back().value;
  }
  bool add(RawJson v) {
    place(std::move(v));
    return true;
  }
  bool open(RawJson::Kind kind) {
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) return fail("JSON nested too deeply");
    RawJson v;
    v.kind = kind;
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Pointers stay valid: a container only grows while it is the innermost open one.
  std::vector<RawJson*> stack_;
};

void AppendIndent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void Encode(const RawJson& v, int depth, std::string& out) {
  switch (v.kind) {
    case RawJson::Kind::kNull:
      out += "null";
      return;
    case RawJson::Kind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case RawJson::Kind::kNumber:
      out += v.text;
      return;
    case RawJson::Kind::kString:
      out += common::json::Marshal(common::json::Json(v.text));
      return;
    case RawJson::Kind::kArray: {
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        AppendIndent(out, depth + 1);
        Encode(v.items[i], depth + 1, out);
        out += (i + 1 < v.items.size()) ? ",\n" : "\n";
      }
      AppendIndent(out, depth);
      out += "]";
      return;
    }
    case RawJson::Kind::kObject: {
      // Decoded into a map: of duplicate names the last value stays.
      std::map<std::string_view, const RawJson*> sorted;
      for (const auto& [name, value] : v.members) sorted[name] = &value;
      if (sorted.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      std::size_t i = 0;
      for (const auto& [name, value] : sorted) {
        AppendIndent(out, depth + 1);
        out += common::json::Marshal(common::json::Json(std::string(name)));
        out += ": ";
        Encode(*value, depth + 1, out);
        out += (++i < sorted.size()) ? ",\n" : "\n";
      }
      AppendIndent(out, depth);
      out += "}";
      return;
    }
  }
}

}  // namespace

const RawJson* RawJson::Member(std::string_view name) const {
  if (kind != Kind::kObject) return nullptr;
  const RawJson* found = nullptr;
  for (const auto& [n, v] : members) {
    if (EqualFoldAscii(n, name)) found = &v;
  }
  return found;
}

common::Result<RawJson> ParseRawJson(std::string_view text) {
  RawBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) return common::Error(builder.error.empty() ? "invalid JSON" : builder.error);
  return std::move(builder.root);
}

std::string EncodeIndented(const RawJson& value) {
  std::string out;
  Encode(value, 0, out);
  return out;
}

}  // namespace ferrow
