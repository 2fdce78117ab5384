/*
 * Builds the on-disk names for each command's output and the JSON records that describe a script
 * run. buildOutputPath puts a command's two output files in a "data" subfolder, named by hashing
 * the command id. createResult turns one command's exit state, output paths (made relative to the
 * run folder) and metadata into a record with sorted keys. ResultDocumentJson wraps those records
 * in a versioned envelope and renders it as indented text.
 */
#include "brantle/scriptexec/result_document.h"

#include <filesystem>

#include "common/log/logger.h"

namespace brantle::scriptexec {

using common::json::Json;

// Starts from the 64-bit FNV offset basis, so an empty input returns 14695981039346656037.
// Multiplying before the exclusive-or is what makes this FNV-1; swapping the two steps would
// rename every output file.
uint64_t Fnv1Hash64(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash *= 1099511628211ull;
    hash ^= c;
  }
  return hash;
}

OutputPaths buildOutputPath(const std::string& commandId, const std::string& folder) {
  const std::string data = folder + "/data";
  std::error_code ec;
  // Only the last level is created, so `folder` itself must already exist; an existing "data"
  // folder is not an error.
  std::filesystem::create_directory(data, ec);  // errors show up when the files are created
  // The same commandId always gives the same decimal base name, so a command's stdout and stderr
  // differ only in their suffix.
  const std::string base = data + "/" + std::to_string(Fnv1Hash64(commandId));
  return {base + ".stdout", base + ".stderr"};
}

std::string getRelativePath(const std::string& folder, const std::string& path) {
  std::error_code ec;
  auto rel = std::filesystem::relative(path, folder, ec);
  // An empty result is the signal createResult uses to leave the path member out of the record.
  if (ec || rel.empty()) {
    common::log::Logf("Failed to get relative path: {} \n", ec ? ec.message() : "not below folder");
    return "";
  }
  std::string out = rel.generic_string();
  // Any backslash left after generic_string becomes '/', so "data\1.stdout" is recorded as
  // "data/1.stdout".
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

Json createResult(int exitCode, bool completed, const std::string& folder,
                  const std::string& stdoutPath, const std::string& stderrPath,
                  const Json& metadata) {
  Json record = Json::object();
  record["exit_val"] = exitCode;
  record["completed"] = completed;
  // A path member is present only when a path was given and it could be made relative.
  if (!stdoutPath.empty()) {
    if (auto rel = getRelativePath(folder, stdoutPath); !rel.empty()) record["stdout_path"] = rel;
  }
  if (!stderrPath.empty()) {
    if (auto rel = getRelativePath(folder, stderrPath); !rel.empty()) record["stderr_path"] = rel;
  }
  if (metadata.is_object()) {
    for (const auto& [key, value] : metadata.items()) {
      // Reserved keys are skipped, so metadata can never overwrite the fields set above.
      if (key == "exit_val" || key == "completed" || key == "stdout_path" || key == "stderr_path") {
        continue;
      }
      record[key] = value;
    }
  }
  // Sorting makes the member order independent of the order of insertion and of the metadata.
  return common::json::SortKeys(record);
}

std::string ResultDocumentJson(const Json& commandResponses) {
  Json doc = Json::object();
  doc["version"] = 1;
  doc["type"] = "scriptExecution";
  doc["command_responses"] = commandResponses;
  return common::json::MarshalIndent(doc, " ", " ");
}

}  // namespace brantle::scriptexec
