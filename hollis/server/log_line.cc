/*
 * Joins the values with single blanks, passes each through common::log::LogValue before appending
 * it, and logs the result as one line.
 */
#include "hollis/server/log_line.h"

#include <string>

#include "common/log/log_value.h"
#include "common/log/logger.h"

namespace hollis::server {

void LogLine(std::initializer_list<std::string_view> values) {
  std::string line;
  bool first = true;
  for (std::string_view v : values) {
    if (!first) line.push_back(' ');
    line.append(common::log::LogValue(v));
    first = false;
  }
  common::log::Log(line);
}

}  // namespace hollis::server
