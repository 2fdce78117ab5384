#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace common::layout {

// A JSON file read whole on every call.
struct JsonFile {
  std::string Path;
  Result<nlohmann::ordered_json> Read() const;
};

// Reads a whole file; the error names the path and the system's reason.
Result<std::string> ReadWholeFile(const std::string& path);

// The text member `name` of an object, matched without regard to case; empty when missing or
// not a text.
std::string StringMember(const nlohmann::ordered_json& object, std::string_view name);

}  // namespace common::layout
