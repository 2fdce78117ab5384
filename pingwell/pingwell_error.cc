#include "pingwell/pingwell_error.h"

#include <charconv>

namespace pingwell {

common::Error PingwellError(int status, std::string lines) {
  return common::Error::WithId("pingwell-exit-" + std::to_string(status), std::move(lines));
}

int ExitStatusOf(const common::Error& e) {
  constexpr std::string_view kPrefix = "pingwell-exit-";
  for (const common::Error* c = &e; c != nullptr; c = c->cause()) {
    std::string_view id = c->id();
    if (id.substr(0, kPrefix.size()) != kPrefix) continue;
    int status = 1;
    id.remove_prefix(kPrefix.size());
    std::from_chars(id.data(), id.data() + id.size(), status);
    return status;
  }
  return 1;
}

}  // namespace pingwell
