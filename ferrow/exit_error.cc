/*
 * Binds this tool's name to the shared exit-status helpers, so statuses are stored and read under
 * one key.
 */
#include "ferrow/exit_error.h"

#include "common/cli/exit_status.h"

namespace ferrow {

constexpr std::string_view kTool = "ferrow";

common::Error ExitError(int status, std::string message) {
  return common::cli::ExitStatusError(kTool, status, std::move(message));
}

int ExitStatusOf(const common::Error& error) { return common::cli::ExitStatusOf(kTool, error); }

}  // namespace ferrow
