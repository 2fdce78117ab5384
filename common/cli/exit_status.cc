#include "common/cli/exit_status.h"

#include <charconv>

namespace common::cli {
namespace {

std::string IdPrefix(std::string_view tool) { return std::string(tool) + "-exit-"; }

}  // namespace

Error ExitStatusError(std::string_view tool, int status, std::string message) {
  return Error::WithId(IdPrefix(tool) + std::to_string(status), std::move(message));
}

int ExitStatusOf(std::string_view tool, const Error& error) {
  const std::string prefix = IdPrefix(tool);
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    std::string_view id = e->id();
    if (id.substr(0, prefix.size()) != prefix) continue;
    int status = 1;
    id.remove_prefix(prefix.size());
    std::from_chars(id.data(), id.data() + id.size(), status);
    return status;
  }
  return 1;
}

}  // namespace common::cli
