/*
 * Splits the text of a JSON object into its members without building a tree. RawMembers scans left
 * to right with the three skip helpers and decodes only the names, returning views into the
 * caller's text for the values, which stay valid only while that text lives. RawMember applies the
 * decoder's duplicate-name rules over that list.
 */
#include "common/json/raw_members.h"

#include <utility>

#include "common/json/go_json.h"
#include "common/json/member_name.h"

namespace common::json {
namespace {

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// `i` at an opening quote; returns the index just past the closing quote.
size_t SkipString(std::string_view s, size_t i) {
  // A backslash skips the byte after it, so an escaped quote does not end the string. With no
  // closing quote, the end of the text is returned.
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
    // Depth counts both bracket kinds together in one loop, with no recursion, since the text is
    // known to be valid. Strings are skipped whole, so a "]}" inside one is not counted.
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

}  // namespace

std::vector<std::pair<std::string, std::string_view>> RawMembers(std::string_view obj) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = SkipSpace(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return out;
  i = SkipSpace(obj, i + 1);
  while (i < obj.size() && obj[i] == '"') {
    size_t nameEnd = SkipString(obj, i);
    std::string name;
    if (auto decoded = Parse(obj.substr(i, nameEnd - i)); decoded && decoded->is_string()) {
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

std::optional<std::string_view> RawMember(std::string_view obj, std::string_view name,
                                          bool keepNull) {
  std::optional<std::string_view> found;
  for (const auto& [key, raw] : RawMembers(obj)) {
    if (!SameMemberName(key, name)) continue;
    // The first match is always taken; later ones replace it unless they are null without
    // keepNull. So {"command":{"a":1},"command":null} yields {"a":1}, or null with keepNull.
    if (!found || keepNull || raw != "null") found = raw;
  }
  return found;
}

}  // namespace common::json
