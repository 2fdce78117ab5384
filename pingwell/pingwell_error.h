#pragma once

#include <string>

#include "common/error.h"

namespace pingwell {

// A failure that ends the run: the exit status and the console lines (WARNING tag), the lines
// separated by "\n" in the message.
common::Error PingwellError(int status, std::string lines);
int ExitStatusOf(const common::Error& e);

}  // namespace pingwell
