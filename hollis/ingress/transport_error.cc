/*
 * Builds errors tagged with a fixed id that wrap the last dialled address as a nested error.
 */
#include "hollis/ingress/transport_error.h"

namespace hollis::ingress {

common::Error TransportError(const std::string& text, const std::string& lastDialled) {
  return common::Error::WrapWithId(kTransportErrorId, text,
                                   common::Error("last dialled address " + lastDialled));
}

}  // namespace hollis::ingress
