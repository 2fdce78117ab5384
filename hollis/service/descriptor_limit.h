#pragma once

#include "common/error.h"

namespace hollis::service {

// Raises the soft limit of open descriptors to the hard limit: every idle client connection holds
// one, and running out stops accepting until some are closed.
common::Status RaiseDescriptorLimit();

}  // namespace hollis::service
