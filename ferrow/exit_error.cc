#include "ferrow/exit_error.h"

#include <charconv>

namespace ferrow {

common::Error ExitError(int status, std::string message) {
  return common::Error::WithId("ferrow-exit-" + std::to_string(status), std::move(message));
}

int ExitStatusOf(const common::Error& error) {
  constexpr std::string_view kPrefix = "ferrow-exit-";
  for (const common::Error* e = &error; e != nullptr; e = e->cause()) {
    std::string_view id = e->id();
    if (id.substr(0, kPrefix.size()) != kPrefix) continue;
    int status = 1;
    id.remove_prefix(kPrefix.size());
    std::from_chars(id.data(), id.data() + id.size(), status);
    return status;
  }
  return 1;
}

}  // namespace ferrow
