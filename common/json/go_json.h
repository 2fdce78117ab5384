#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common::json {

// Objects keep their members in insertion order: build records member by member in declaration
// order, and pass Go maps through SortKeys().
using Json = nlohmann::ordered_json;

// The bytes Go's encoding/json Marshal writes for `v`: compact, "<" ">" "&" and U+2028/U+2029
// escaped, invalid UTF-8 as \ufffd, numbers as Go prints int64, uint64 and float64. Go refuses NaN
// and infinities; they come out as null here. Any depth of nesting is written without recursion.
std::string Marshal(const Json& v);

// Go's MarshalIndent: each element on its own line, starting with `prefix` and one `indent` per
// level; empty objects and arrays stay "{}" and "[]".
std::string MarshalIndent(const Json& v, std::string_view prefix, std::string_view indent);

// A copy with the members of every object in ascending byte order of their names, as Go writes
// maps.
Json SortKeys(const Json& v);

// Arrays and objects nested deeper than this are refused by Parse, as Go's decoder does.
inline constexpr std::size_t kMaxNestingDepth = 10000;

// Parses one JSON text (surrounding white space allowed). Never throws. A text nesting deeper than
// kMaxNestingDepth is an error ("invalid JSON: exceeded max depth").
Result<Json> Parse(std::string_view text);

// The member that Go's decoder would store into a record field called `name`: names match as
// SameMemberName compares them (letter case aside), and of several matching members the last one
// wins, except that a null leaves an earlier value in place. Returns a null member only when all
// matches are null, and nullptr when nothing matches or `obj` is not an object.
const Json* FindMember(const Json& obj, std::string_view name);

// The text of member `name` (found as by FindMember), or nullopt when it is missing, null or not a
// text.
std::optional<std::string> StringMember(const Json& obj, std::string_view name);

// The integer of member `name`, or nullopt when it is missing, null, not an integer literal or out
// of the range of int64.
std::optional<std::int64_t> IntMember(const Json& obj, std::string_view name);

// The kind of `v` as decode errors name it: "string", "bool", "number", "array", "object" or
// "null".
std::string_view KindName(const Json& v);

// "json: cannot unmarshal <kind of v> into field <field> of type <type>".
Error FieldTypeError(const Json& v, std::string_view field, std::string_view type);

// Lenient readers of one member (found as by FindMember) into `out`: a missing or null member
// leaves `out` as it is; a member of another kind is a FieldTypeError naming `name` and the
// field's type. ReadInt names `type` itself ("int", "int64", ...) and also refuses numbers that are
// not integers or do not fit int64.
Status ReadString(const Json& obj, std::string_view name, std::string& out);
Status ReadBool(const Json& obj, std::string_view name, bool& out);
Status ReadInt(const Json& obj, std::string_view name, std::int64_t& out, std::string_view type);

}  // namespace common::json
