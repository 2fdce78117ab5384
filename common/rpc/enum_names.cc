/*
 * Turns enumeration values into the names the compiled schema gives them, looking each one up by
 * value in the enum's enumerant list.
 */
#include "common/rpc/enum_names.h"

#include <capnp/schema.h>

namespace common::rpc {
namespace {

// Indexes the enumerant list by the raw value; any value at or past the list's size, such as
// 0xffff, gives the empty string.
std::string NameOf(capnp::EnumSchema schema, uint16_t value) {
  auto enumerants = schema.getEnumerants();
  if (value >= enumerants.size()) return "";
  return enumerants[value].getProto().getName().cStr();
}

}  // namespace

std::string Name(AccErrorCode code) {
  return NameOf(capnp::Schema::from<AccErrorCode>(), static_cast<uint16_t>(code));
}

std::string Name(CommandStatus status) {
  return NameOf(capnp::Schema::from<CommandStatus>(), static_cast<uint16_t>(status));
}

std::string Name(HttpVerb verb) {
  return NameOf(capnp::Schema::from<HttpVerb>(), static_cast<uint16_t>(verb));
}

}  // namespace common::rpc
