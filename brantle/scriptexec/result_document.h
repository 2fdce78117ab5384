#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/go_json.h"

namespace brantle::scriptexec {

// 64-bit FNV-1 (multiply, then exclusive-or).
uint64_t Fnv1Hash64(std::string_view bytes);

// "data/<N>.stdout" and "data/<N>.stderr" below `folder`, N the FNV-1 of the command's index in
// decimal.
struct OutputPaths {
  std::string stdoutPath;
  std::string stderrPath;
};
OutputPaths buildOutputPath(const std::string& commandId, const std::string& folder);

// `path` relative to `folder` with forward slashes; empty when it cannot be made relative.
std::string getRelativePath(const std::string& folder, const std::string& path);

// One command's record: exit_val, completed, the kept output paths and the command's metadata
// except the four reserved keys; members sorted.
common::json::Json createResult(int exitCode, bool completed, const std::string& folder,
                                const std::string& stdoutPath, const std::string& stderrPath,
                                const common::json::Json& metadata);

// remote_execution.json: version 1, type "scriptExecution", the records; indented with one blank
// per level after a one-blank prefix.
std::string ResultDocumentJson(const common::json::Json& commandResponses);

}  // namespace brantle::scriptexec
