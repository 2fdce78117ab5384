#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::json {

// Reading members of a JSON object as the bytes they were sent in, for fields that keep their
// value raw (Go's json.RawMessage). `obj` must already be known to be valid JSON (Parse it first).

// The members of object text `obj`, as (decoded name, raw value bytes), in document order; empty
// when `obj` is not an object.
std::vector<std::pair<std::string, std::string_view>> RawMembers(std::string_view obj);

// The raw value that the decoder would keep for `name` (names compared without regard to ASCII
// case): the last matching member, except that a null does not replace an earlier object (as for
// a nested record). With `keepNull` a null counts like any other value (as for a raw field).
std::optional<std::string_view> RawMember(std::string_view obj, std::string_view name,
                                          bool keepNull);

}  // namespace common::json
