/*
 * Checks HTTP header fields. Names must be non-empty tokens made of letters, digits and the listed
 * symbols, and values may hold no CR, LF or NUL. The first bad field ends the check with an error
 * in net/http's wording.
 */
#include "common/http/header_check.h"

#include <algorithm>
#include <string>

#include "common/text/go_format.h"

namespace common::http {

bool ValidHeaderValue(std::string_view value) {
  // The explicit length of 3 keeps the NUL in the set of refused characters.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ValidHeaderName(std::string_view name) {
  constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kTokenSymbols.find(c) != std::string_view::npos;
  });
}

Status CheckHeaderFields(const HeaderMap& header) {
  for (const auto& [name, value] : header.entries()) {
    if (!ValidHeaderName(name)) {
      return Error("net/http: invalid header field name " + common::text::Quote(name));
    }
    if (!ValidHeaderValue(value)) {
      return Error("net/http: invalid header field value for " + common::text::Quote(name));
    }
  }
  return Status::Ok();
}

}  // namespace common::http
