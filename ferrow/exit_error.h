#pragma once

#include <string>

#include "common/error.h"

namespace ferrow {

// A failure that ends the tool: the console message (shown with the ERROR tag) and the exit
// status, carried as the error's identity so that wrapping keeps it.
common::Error ExitError(int status, std::string message);

// The exit status an error names; 1 for an error that names none.
int ExitStatusOf(const common::Error& error);

}  // namespace ferrow
