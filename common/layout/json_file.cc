/*
 * Reads whole files and parses them as JSON, turning open and read failures into Errors that name
 * the path, and picks text members out of parsed objects.
 */
#include "common/layout/json_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/json/go_json.h"

namespace common::layout {

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only bad, not fail or end of file, counts as an error, so an empty file gives empty text.
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

Result<nlohmann::ordered_json> JsonFile::Read() const {
  auto bytes = ReadWholeFile(Path);
  if (!bytes) return bytes.error();
  return json::Parse(*bytes);
}

std::string StringMember(const nlohmann::ordered_json& object, std::string_view name) {
  const auto* v = json::FindMember(object, name);
  return (v != nullptr && v->is_string()) ? v->get<std::string>() : std::string();
}

}  // namespace common::layout
