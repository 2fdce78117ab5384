/*
 * Formats one request's log line from its fields, adding the Error part only when an error is
 * present.
 */
#include "hollis/proxy/request_info.h"

#include <fmt/format.h>

namespace hollis::proxy {

std::string RequestInfo::String() const {
  std::string out = fmt::format(
      "Component-ID:{}, Type:{}, Method:{}, RequestURL:{}, Status:{}, Transport:{}, Message-ID:{}",
      ComponentID, Type, Method, RequestURL, StatusCode, Transport, MessageID);
  if (Error) out += ", Error:{" + *Error + "}";
  return out;
}

}  // namespace hollis::proxy
