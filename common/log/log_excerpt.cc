/*
 * Cuts a body longer than the limit to its leading bytes, naming its full length.
 */
#include "common/log/log_excerpt.h"

#include <fmt/format.h>

namespace common::log {

std::string Excerpt(std::string_view body, std::size_t limit) {
  if (body.size() <= limit) return std::string(body);
  return fmt::format("{}...[{} bytes in all]", body.substr(0, limit), body.size());
}

}  // namespace common::log
