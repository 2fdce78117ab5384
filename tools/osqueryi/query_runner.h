#pragma once

#include <string>

namespace osqueryi {

struct QueryOutput {
  std::string out;  // the rows as a JSON array of objects, every value a text
  std::string err;  // "Error: <reason>" on failure
  int exitCode = 0;
};

// Runs one SQL statement against the host tables (loaded from `root`).
QueryOutput RunQuery(const std::string& sql, const std::string& root = "");

}  // namespace osqueryi
