#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace ferrow {

struct RawMember;

// A JSON value that keeps every number as the text it was written with, so that re-encoding
// never changes a number (integers above 2^53 survive, "1.50" stays "1.50").
struct RawJson {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a number's text, or a string's decoded value
  std::vector<RawJson> items;
  std::vector<RawMember> members;  // in document order, duplicates kept

  // The member matched as a record field is: letter case ignored, the last match wins. Null when
  // absent or when this is no object.
  const RawJson* Member(std::string_view name) const;
};

// One member of an object. (A std::pair could not hold RawJson while it is incomplete.)
struct RawMember {
  std::string name;
  RawJson value;
};

inline constexpr int kMaxJsonDepth = 256;

// Parses one JSON text; nesting deeper than kMaxJsonDepth is refused.
common::Result<RawJson> ParseRawJson(std::string_view text);

// JSON with two blanks of indentation per level, the members of every object sorted by name (of
// duplicate names the last counts), "<", ">" and "&" in strings as \u003c, \u003e and \u0026, each
// number as its original text, and no line end at the end.
std::string EncodeIndented(const RawJson& value);

}  // namespace ferrow
