#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace common::cli {

// A failure that ends a command-line tool: the message and the exit status, carried as the
// error's identity ("<tool>-exit-<status>") so that wrapping keeps it.
Error ExitStatusError(std::string_view tool, int status, std::string message);

// The exit status the first error in the chain names for `tool`; 1 for a chain that names none.
int ExitStatusOf(std::string_view tool, const Error& error);

}  // namespace common::cli
