#include "pingwell/pingwell_error.h"

#include "common/cli/exit_status.h"

namespace pingwell {

constexpr std::string_view kTool = "pingwell";

common::Error PingwellError(int status, std::string lines) {
  return common::cli::ExitStatusError(kTool, status, std::move(lines));
}

int ExitStatusOf(const common::Error& e) { return common::cli::ExitStatusOf(kTool, e); }

}  // namespace pingwell
