/*
 * Bounds the four identifiers of a command input document by kMaxIdentifierBytes. It checks them
 * in a fixed order and reports only the first one that is too long.
 */
#include "brantle/packet/identifier_bound.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace brantle::packet {

common::Status CheckIdentifierLengths(const PlatformInputJson& input) {
  // Pairs each field with the name used in the error message. The order here decides which field
  // is reported when several are too long.
  const std::pair<std::string_view, const std::string*> identifiers[] = {
      {"invocationID", &input.invocationID},
      {"destination", &input.destination},
      {"cmdType", &input.command.cmdType},
      {"invocationType", &input.command.invocationType},
  };
  for (const auto& [name, value] : identifiers) {
    // The comparison is strict, so a value of exactly kMaxIdentifierBytes is accepted. For
    // example, 1024 passes and 1025 fails.
    if (value->size() > kMaxIdentifierBytes) {
      return common::Error(
          fmt::format("refusing the command: its {} is {} bytes long, the limit is {}", name,
                      value->size(), kMaxIdentifierBytes));
    }
  }
  return common::Status::Ok();
}

}  // namespace brantle::packet
