#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/go_json.h"

namespace brantle::scriptexec {

struct ScriptCommand {
  std::string execute;
  common::json::Json metadata = common::json::Json::object();
};

// The signed script document.
struct ScriptCommandData {
  std::string metadata;
  int64_t version = 0;
  std::string type;
  std::vector<std::string> requiredShell;
  std::vector<ScriptCommand> commands;
};

// Reads exactly the verified bytes. Member names match without regard to case and unknown members
// are ignored, but a document is refused when any object repeats a member name (compared without
// case: which one would win is the reader's choice, not the signer's), when a command line or shell
// name holds a NUL byte, or when it nests deeper than 64 levels.
common::Result<ScriptCommandData> ParseScriptCommandData(std::string_view document);

}  // namespace brantle::scriptexec
