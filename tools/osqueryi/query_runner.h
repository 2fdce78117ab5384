#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace osqueryi {

struct QueryOutput {
  std::string out;  // the rows as a JSON array of objects, every value a text
  std::string err;  // "Error: <reason>" on failure
  int exitCode = 0;
};

// Runs one SQL statement against the host tables (loaded from `root`).
QueryOutput RunQuery(const std::string& sql, const std::string& root = "");

// The same, handing the rows' text to `out` piece by piece as they come (a large result never
// sits in memory); the returned `out` stays empty. Rows given before a failure stay given.
QueryOutput RunQuery(const std::string& sql, const std::string& root,
                     const std::function<void(std::string_view)>& out);

}  // namespace osqueryi
