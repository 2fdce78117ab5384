#pragma once

#include <kj/exception.h>

#include <string>

namespace hollis::ingress {

// A failed step of a dial, whose description is exactly `text`; the dial turns it into its error
// value.
inline kj::Exception DialFailure(const std::string& text) {
  return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                       kj::heapString(text.data(), text.size()));
}

}  // namespace hollis::ingress
