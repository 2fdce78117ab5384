#pragma once

#include <string_view>

#include "common/error.h"
#include "common/http/header_map.h"

namespace common::http {

// Whether `value` can travel as a header value: no CR, LF or NUL, which would end the header
// early or smuggle another one in.
bool ValidHeaderValue(std::string_view value);

// Whether `name` is a non-empty token (RFC 9110).
bool ValidHeaderName(std::string_view name);

// The first header that cannot be sent as it is, as an error:
// `net/http: invalid header field name "N"` or `net/http: invalid header field value for "N"`.
Status CheckHeaderFields(const HeaderMap& header);

}  // namespace common::http
