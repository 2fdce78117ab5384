#pragma once

#include <string>
#include <string_view>

#include "common/json/go_json.h"

namespace hollis::server {

// The canonical form of a header name: the first letter and every letter after a hyphen in upper
// case, the others in lower case. A name with a byte that may not appear in a header name is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The plain text a headers document's value is sent as: a string as it is; a number in the
// shortest form that reads back to the same double, in exponent form below 1e-4 and from 1e+06 on
// in magnitude (as "1.5e-05", "1e+06"); true or false; anything else as its compact JSON.
std::string HeaderValueText(const common::json::Json& value);

}  // namespace hollis::server
